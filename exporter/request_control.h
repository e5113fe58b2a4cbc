// One request's deadline and whether its client is still there, shared by
// the connection that reads the request, the handler that answers it and
// the probe it waits on: the connection brings the deadline forward when the
// client goes away, which ends the request's lookup or its wait at once.
#pragma once

#include <utility>  // Boost 1.74's Asio headers use std::exchange without it

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/steady_timer.hpp>
#include <chrono>
#include <functional>

struct request_control {
    explicit request_control(const boost::asio::any_io_executor& executor) : deadline(executor) {}

    // The client went away: what the request waits on ends now. Called on
    // the request's own executor.
    void give_up() {
        client_gone = true;
        if (on_gone) {
            on_gone();
        }
        deadline.expires_at(std::chrono::steady_clock::time_point::min());
    }

    boost::asio::steady_timer deadline;
    bool client_gone = false;
    boost::asio::ip::address client;  // where the request came from
    // Set by a probe this request runs for others too, which goes on for
    // them when this client goes.
    std::function<void()> on_gone;
};
