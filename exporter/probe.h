// One probe: the lookup when the target is a name, then one query datagram on
// a UDP socket of its own, connected to the target, and the wait for the
// reply, all ending by one deadline.
#pragma once

#include <utility>  // Boost 1.74's Asio headers use std::exchange without it

#include <boost/asio/awaitable.hpp>
#include <chrono>

#include "exporter/allow_list.h"
#include "exporter/exposition.h"
#include "exporter/lookup_pool.h"
#include "exporter/target.h"

struct probe_outcome {
    probe_report report;
    bool forbidden = false;            // the name resolved outside the allow-list; nothing was sent
    boost::asio::ip::address address;  // where the query went, when it went
};

// Runs one probe on the caller's executor. With `check_address`, a name's
// address must lie in one of `allowed`'s ranges, or the probe ends before
// anything is sent.
boost::asio::awaitable<probe_outcome> run_probe(const probe_target& target,
                                                std::chrono::milliseconds limit,
                                                lookup_pool& lookups, const allow_list* allowed,
                                                bool check_address);
