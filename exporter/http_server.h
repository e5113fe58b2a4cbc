// The HTTP side: listeners for every --web.listen-address and one coroutine
// per connection, which hands each request to the request handler. Each thread runs an
// io_context of its own and the listeners deal connections out among them in
// turn: no lock is shared between threads on a probe's way but the counters'
// atomics and the lookup pool.
#pragma once

#include <utility>  // Boost 1.74's Asio headers use std::exchange without it

#include <atomic>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <memory>
#include <string>
#include <vector>

#include "exporter/core/flags.h"
#include "exporter/counters.h"
#include "exporter/handler.h"
#include "exporter/lookup_pool.h"

class http_server {
  public:
    // `contexts` (at least one) are run by one thread each; the listeners use
    // the first.
    http_server(const std::vector<std::unique_ptr<boost::asio::io_context>>& contexts,
                const exporter_options& options, lookup_pool& lookups);

    // Opens every listen address. Returns false with `error` set when one
    // cannot be opened; none is left open then.
    bool open(std::string& error);

    // Where it listens, the port the system chose included.
    std::vector<boost::asio::ip::tcp::endpoint> endpoints() const;

    // Starts accepting on every listener.
    void start();

    // The most connections served at once; one more is closed at once.
    std::uint64_t connection_limit() const {
        return options_.max_in_flight + 256;
    }

  private:
    const std::vector<std::unique_ptr<boost::asio::io_context>>& contexts_;
    const exporter_options& options_;
    exporter_counters counters_;
    request_handler handler_;
    std::vector<std::unique_ptr<boost::asio::ip::tcp::acceptor>> acceptors_;
};
