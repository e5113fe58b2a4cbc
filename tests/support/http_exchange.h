// One HTTP/1.1 request and its answer over a connected stream, plain TCP or
// TLS, for the exporter's test clients.
#pragma once

#include <string>

#include "exporter/core/asio.h"
#include "support/exporter_process.h"

template <class Stream>
http_answer exchange_over(Stream& stream, const std::string& host, const std::string& method,
                          const std::string& target, const header_list& headers) {
    namespace http = boost::beast::http;
    http::request<http::empty_body> request(http::string_to_verb(method), target, 11);
    request.set(http::field::host, host);
    for (const auto& [name, value] : headers) {
        request.set(name, value);
    }
    http::write(stream, request);
    boost::beast::flat_buffer buffer;
    http::response<http::string_body> response;
    http::read(stream, buffer, response);
    http_answer answer;
    answer.status = response.result_int();
    answer.body = response.body();
    for (const auto& field : response) {
        answer.fields.emplace_back(std::string(field.name_string()), std::string(field.value()));
    }
    answer.content_type = answer.field("Content-Type");
    answer.allow = answer.field("Allow");
    return answer;
}
