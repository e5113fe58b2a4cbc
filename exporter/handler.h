// The request handler: the plan decides what a request gets; for a probe the
// handler then looks a name up, admits or refuses its address, and only then
// hands the prober an endpoint and a deadline. The prober never sees the
// request, the allow-list or the plan.
#pragma once

#include <utility>  // Boost 1.74's Asio headers use std::exchange without it

#include <boost/asio/awaitable.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/string_body.hpp>

#include "exporter/core/flags.h"
#include "exporter/core/request_plan.h"
#include "exporter/counters.h"
#include "exporter/lookup_pool.h"

using http_request = boost::beast::http::request<boost::beast::http::string_body>;
using http_response = boost::beast::http::response<boost::beast::http::string_body>;

// A refusal's answer: `status` with its one-line reason as a plain-text body.
http_response refusal_response(unsigned status, const std::string& reason);

class request_handler {
  public:
    request_handler(const exporter_options& options, lookup_pool& lookups,
                    exporter_counters& counters)
        : options_(options), lookups_(lookups), counters_(counters) {}

    // The answer to one request, on the caller's executor.
    boost::asio::awaitable<http_response> answer(const http_request& request);

  private:
    boost::asio::awaitable<http_response> probe(const request_plan& plan);

    const exporter_options& options_;
    lookup_pool& lookups_;
    exporter_counters& counters_;
};
