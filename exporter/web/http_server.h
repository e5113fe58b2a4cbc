// The HTTP side: listeners for every --web.listen-address, and for each
// connection a coroutine of its own (connection.h) on the next thread's
// io_context in turn, with that thread's request handler. Each thread runs
// an io_context of its own: no lock is shared between threads on a probe's
// way but the counters' atomics and the hub's shards.
#pragma once

#include <atomic>
#include <memory>
#include <string>
#include <vector>

#include "exporter/core/asio.h"
#include "exporter/core/flags.h"
#include "exporter/web/connection_table.h"
#include "exporter/web/counters.h"
#include "exporter/web/handler.h"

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
    const std::vector<std::unique_ptr<boost::asio::io_context>>& contexts_;
    const exporter_options& options_;
    shared_services& services_;
    exporter_counters counters_;
    connection_table connections_;
    std::atomic<std::size_t> overflowing_{0};
    std::vector<std::unique_ptr<request_handler>> handlers_;  // one a context
    std::vector<std::unique_ptr<boost::asio::ip::tcp::acceptor>> acceptors_;
};
