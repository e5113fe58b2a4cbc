// The prober: one query datagram to one server on a UDP socket of its own,
// connected to the server, and the wait for the reply, ending by one
// deadline. It is handed an endpoint the plan has already allowed, and
// a deadline timer: the wait ends when the timer expires or is brought
// forward, and goes on when it is moved later.
#pragma once

#include <utility>  // Boost 1.74's Asio headers use std::exchange without it

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <chrono>
#include <cstdint>
#include <string>

#include "status/outcome.h"

struct probe_result {
    status_outcome outcome = status_outcome::timed_out;
    std::uint8_t users = 0;      // when the reply held it
    std::uint8_t max_users = 0;  // when the reply held it
    std::string reply;           // the datagram that came back, when one did
};

// Sends the query to `server` and reads its reply, on the deadline timer's
// executor, whose context one thread runs.
boost::asio::awaitable<probe_result> probe_server(boost::asio::ip::udp::endpoint server,
                                                  boost::asio::steady_timer& deadline);
