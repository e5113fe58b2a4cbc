// One probe of one target for one request, below every decision: the
// handler has planned the request, checked its password and given it a
// place among the probes in flight; this looks a name up, then answers from
// a kept result, from the probe of the server under way, or from a probe of
// its own, by the request's deadline, and returns what it found. One a
// thread, with that thread's name resolver.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "exporter/core/asio.h"
#include "exporter/core/target.h"
#include "exporter/probe/name_resolver.h"
#include "exporter/probe/probe_control.h"
#include "exporter/probe/probe_hub.h"

// What a probe of one target came to.
struct probe_answer {
    probe_result result;
    probe_hub::source from = probe_hub::source::own;
    std::optional<double> lookup_seconds;                  // a name's, when looked up
    std::optional<boost::asio::ip::address_v4> looked_up;  // what a name gave
    std::optional<boost::asio::ip::udp::endpoint> server;  // where the query went
};

class target_probe {
  public:
    // `retries`: the queries a probe of its own sends again while no reply
    // has come. `lookup_threads`: on Windows, the lookups at once.
    target_probe(boost::asio::io_context& io, probe_hub& hub, unsigned lookup_threads,
                 unsigned retries);

    // A kept result for a target given as an address: no lookup, no I/O.
    std::optional<probe_answer> kept(const probe_target& target);

    // The probe, ending by `control`'s deadline. `reply`, when given, takes
    // the datagram a probe of this request's own received.
    boost::asio::awaitable<probe_answer> run(const probe_target& target, probe_control& control,
                                             std::string* reply = nullptr);

  private:
    probe_hub& hub_;
    name_resolver resolver_;
    const unsigned retries_;
};
