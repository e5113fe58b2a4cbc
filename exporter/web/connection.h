// One connection: requests read one after another, each header within its
// limit, handed to its thread's request handler and answered, over plain
// TCP or TLS; the connection's place under the cap, the watch for a client
// that hangs up on its probe, and the answer past the cap.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <string_view>

#include "exporter/core/asio.h"
#include "exporter/web/connection_table.h"
#include "exporter/web/counters.h"
#include "exporter/web/handler.h"

// A connection that has waited this long for a request or for its answer to
// be read may be closed to make room at the cap; one that only just came has
// its request on the way.
inline constexpr std::chrono::seconds room_patience{1};
// Past the cap, when no connection can make room, a newcomer is answered 503
// and closed; this many such answers at once at most.
inline constexpr std::size_t overflow_limit = 4096;

// What a connection is served with; `client` and `peer` set by each.
struct session_context {
    // A new connection's request, or one begun on a kept-alive connection,
    // must have its header within this: a client that sends a byte now and
    // then cannot hold its connection longer.
    std::chrono::steady_clock::duration header_limit;
    request_handler& handler;
    exporter_counters& counters;
    connection_table& connections;
    std::atomic<std::size_t>& overflowing;
    shared_services& services;
    std::string_view client;        // ADDRESS:PORT, for the log; set by each connection
    boost::asio::ip::address peer;  // the client's address, for the rate limit and the passwords
};

// Serves the connection on `socket` until it ends, then closes it.
boost::asio::awaitable<void> connection_task(boost::asio::ip::tcp::socket socket,
                                             session_context context);
