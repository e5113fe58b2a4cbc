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

#include "status/status_protocol.h"

struct probe_result {
    status_result status;
    // When the query left, or when the probe began if it never did: a
    // result is as old as the question it answers.
    std::chrono::steady_clock::time_point sent;
};

// Sends the query to `server` and reads its reply, on the deadline timer's
// executor, whose context one thread runs. `reply`, when given, takes the
// datagram that came back.
boost::asio::awaitable<probe_result> probe_server(boost::asio::ip::udp::endpoint server,
                                                  boost::asio::steady_timer& deadline,
                                                  std::string* reply = nullptr);
