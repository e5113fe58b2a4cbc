// What the request plan reads of an HTTP request, taken from the header
// Boost.Beast's parser read: the one place the plan meets Beast's types.
#pragma once

#include "exporter/core/asio.h"
#include "exporter/core/request_plan.h"

// What a request's header says, as the plan reads it. `has_body`: the header
// announces a body (a length above 0, or chunks).
request_head head_of(const boost::beast::http::request_header<>& header, bool has_body);
