// The request handler: the plan decides what a request gets; for a probe the
// handler then takes a place among the probes in flight, looks a name up,
// admits or refuses its address, and only then hands the prober an endpoint
// and the deadline. The prober never sees the request, the allow-list or the
// plan. One handler a thread, each with its own name resolver.
#pragma once

#include <utility>  // Boost 1.74's Asio headers use std::exchange without it

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/string_body.hpp>
#include <cstdint>
#include <optional>

#include "exporter/core/flags.h"
#include "exporter/core/request_plan.h"
#include "exporter/counters.h"
#include "exporter/name_resolver.h"

using http_response = boost::beast::http::response<boost::beast::http::string_body>;

// A refusal's answer: `status` with its one-line reason as a plain-text body.
http_response refusal_response(unsigned status, const std::string& reason);

// One request's deadline, which its connection brings forward when the
// client goes away; the lookup and the probe both end by it.
struct request_control {
    explicit request_control(const boost::asio::any_io_executor& executor) : deadline(executor) {}
    boost::asio::steady_timer deadline;
    bool client_gone = false;
};

class request_handler {
  public:
    request_handler(boost::asio::io_context& io, const exporter_options& options,
                    exporter_counters& counters, const connection_table& connections);

    // The io_context this handler, its connections and their probes run on.
    boost::asio::io_context& context() {
        return io_;
    }

    // The plan for a request whose header has been read, with no I/O.
    // `has_body`: the header announces a body (a length above 0, or chunks).
    request_plan plan(const boost::beast::http::request_header<>& header, bool has_body) const;

    // The answer the plan calls for, on this handler's io_context.
    boost::asio::awaitable<http_response> answer(const request_plan& plan,
                                                 request_control& control);

  private:
    boost::asio::awaitable<http_response> probe(const request_plan& plan, request_control& control);

    boost::asio::io_context& io_;
    const exporter_options& options_;
    exporter_counters& counters_;
    const connection_table& connections_;
    name_resolver resolver_;
};
