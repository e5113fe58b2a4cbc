// The HTTP side: listeners for every --web.listen-address and one coroutine
// per connection, which reads each request's header within a bound, hands it
// to its thread's request handler, and writes the answer; the cap on
// connections, with room made at the cap. Each thread runs an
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

#include "exporter/connection_table.h"
#include "exporter/core/flags.h"
#include "exporter/counters.h"
#include "exporter/handler.h"

class http_server {
  public:
    // `contexts` (at least one) are run by one thread each; the listeners use
    // the first.
    http_server(const std::vector<std::unique_ptr<boost::asio::io_context>>& contexts,
                const exporter_options& options, shared_services& services);

    // Opens every listen address, or with --web.systemd-socket takes the
    // sockets systemd passes. Returns false with `error` set when one cannot
    // be opened or used; none is left open then.
    bool open(std::string& error);

    // Where it listens, the port the system chose included.
    std::vector<boost::asio::ip::tcp::endpoint> endpoints() const;

    // Starts accepting on every listener.
    void start();

    // The open files the exporter may use at once beside a socket for each
    // probe in flight: one for each connection, those answered 503 past the
    // cap included, and the name resolvers' sockets kept between lookups.
    static std::uint64_t descriptors_beside_probes(const exporter_options& options,
                                                   std::size_t threads);

  private:
    bool adopt_systemd_sockets(std::string& error);

    const std::vector<std::unique_ptr<boost::asio::io_context>>& contexts_;
    const exporter_options& options_;
    shared_services& services_;
    exporter_counters counters_;
    connection_table connections_;
    std::atomic<std::size_t> overflowing_{0};
    std::vector<std::unique_ptr<request_handler>> handlers_;  // one a context
    std::vector<std::unique_ptr<boost::asio::ip::tcp::acceptor>> acceptors_;
};
