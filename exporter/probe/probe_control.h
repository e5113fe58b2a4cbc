// One request's deadline and whether its client is still there, shared by
// the connection that reads the request, the handler that answers it and
// the probe it waits on: the connection brings the deadline forward when the
// client goes away, which ends the request's lookup or its wait at once.
// Its limit counts from when the request's header was read.
#pragma once

#include <chrono>
#include <functional>

#include "exporter/core/asio.h"

struct probe_control {
    explicit probe_control(const boost::asio::any_io_executor& executor)
        : deadline(executor), began(std::chrono::steady_clock::now()) {}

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
    const std::chrono::steady_clock::time_point began;
    bool client_gone = false;
    // Set by a probe this request runs for others too, which goes on for
    // them when this client goes.
    std::function<void()> on_gone;
};
