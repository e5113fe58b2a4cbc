// The answers the web side writes: a page of text with its type, and a
// refusal with its one-line reason and the fields its status calls for.
#pragma once

#include <string>

#include "exporter/core/asio.h"

using http_response = boost::beast::http::response<boost::beast::http::string_body>;

// `body` as an answer of `status` and `content_type`.
http_response text_response(unsigned status, std::string body, const char* content_type);

// 302 to `location`, a path: the pages' index, for the root under a route
// prefix or for the prefix without its slash.
http_response redirect_response(const std::string& location);

// A refusal's answer: `status` with its one-line reason as a plain-text body.
// `allow` fills the Allow field of a 405; a 401 asks for basic auth; a 429
// or a 503 says when to ask again.
http_response refusal_response(unsigned status, const std::string& reason,
                               const std::string& allow = {});
