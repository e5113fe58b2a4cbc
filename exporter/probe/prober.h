// The prober: one query datagram to one server on a UDP socket of its own,
// connected to the server, and the wait for the reply, ending by one
// deadline; the query sent again while no reply has come, when asked. It is
// handed an endpoint the plan has already allowed, and a deadline timer: the
// wait ends when the timer expires or is brought forward.
//
// The socket's source port is the system's choice, new for each probe: the
// protocol carries no query identifier, so an unpredictable port is what
// keeps a sender off the path from forging a server's counts.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>

#include "status/status_protocol.h"

#include "exporter/core/asio.h"

struct probe_result {
    status_result status;
    // When the query left, or when the probe began if it never did: a
    // result is as old as the question it answers.
    std::chrono::steady_clock::time_point sent;
    unsigned datagrams = 0;  // queries sent, the first and any again
};

// Sends the query to `server` and reads its reply, on the deadline timer's
// executor, whose context one thread runs. `retries` more queries go out
// while no reply has come, evenly within the time to the deadline; a reply
// to any of them ends the probe. `reply`, when given, takes the datagram
// that came back.
boost::asio::awaitable<probe_result> probe_server(boost::asio::ip::udp::endpoint server,
                                                  boost::asio::steady_timer& deadline,
                                                  unsigned retries = 0,
                                                  std::string* reply = nullptr);
