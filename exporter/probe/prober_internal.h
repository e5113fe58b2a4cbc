// What the prober's two bodies (prober_linux.cpp, prober_windows.cpp) share:
// the schedule of the queries and the reading of a reply.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

#include "exporter/core/asio.h"
#include "exporter/probe/prober.h"

// The times the queries of one probe go out: the first at once, `retries`
// more evenly between it and the deadline.
class query_schedule {
  public:
    query_schedule(std::chrono::steady_clock::time_point first,
                   std::chrono::steady_clock::time_point deadline, unsigned retries);
    // When the next query is due, if one is still to go.
    std::optional<std::chrono::steady_clock::time_point> next() const;
    void sent() {
        ++sent_;
    }
    unsigned count() const {
        return sent_;
    }

  private:
    std::chrono::steady_clock::time_point first_;
    std::chrono::steady_clock::duration step_;
    unsigned planned_;
    unsigned sent_ = 0;
};

// Where a reply is read into: the thread's own buffer, one byte more than a
// reply may have, to tell an oversized one.
std::uint8_t* reply_buffer();
inline constexpr std::size_t reply_buffer_size = packet_buffer_size + 1;

// The outcome of `got` bytes of reply (the counts written into `result`),
// and the bytes themselves into `reply` when given.
status_outcome read_reply(std::size_t got, probe_result& result, std::string* reply);
