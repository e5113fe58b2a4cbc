// The prober: one query datagram to one server on a UDP socket of its own,
// connected to the server, and the wait for the reply, ending by one
// deadline. It is handed an endpoint the handler has already admitted.
#pragma once

#include <utility>  // Boost 1.74's Asio headers use std::exchange without it

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/udp.hpp>
#include <chrono>
#include <cstdint>

#include "status/outcome.h"

struct probe_result {
    status_outcome outcome = status_outcome::timed_out;
    std::uint8_t users = 0;      // when the reply held it
    std::uint8_t max_users = 0;  // when the reply held it
};

// Sends the query to `server` and reads its reply; the socket and the
// deadline's timer run on `executor`, the caller's, whose context one thread
// runs.
boost::asio::awaitable<probe_result> probe_server(boost::asio::any_io_executor executor,
                                                  boost::asio::ip::udp::endpoint server,
                                                  std::chrono::steady_clock::time_point deadline);
