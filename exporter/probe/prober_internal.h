// What the prober's two bodies (prober_linux.cpp, prober_windows.cpp) share:
// the watch that ends a wait on the socket by the deadline or by the next
// query's time, the schedule of the queries, and the reading of a reply.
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

// Wakes the probe's wait (`wake(arg)`, which cancels it) when the deadline
// passes or is brought forward, and when the next query is due. Its
// handlers touch the frame it lives in until close() has been awaited.
class socket_watch {
  public:
    socket_watch(boost::asio::steady_timer& deadline, void (*wake)(void*), void* arg);
    // Also ends the waits at `when`, for the next query.
    void wake_at(std::chrono::steady_clock::time_point when);
    bool deadline_passed() const;
    bool query_due() const;
    // Waits until no handler of the watch is pending.
    boost::asio::awaitable<void> close();

  private:
    void watch_deadline();
    boost::asio::steady_timer& deadline_;
    void (*wake_)(void*);
    void* arg_;
    std::optional<boost::asio::steady_timer> resend_;
    bool over_ = false;
    bool deadline_waiting_ = false;
    bool resend_waiting_ = false;
};

// Where a reply is read into: the thread's own buffer, one byte more than a
// reply may have, to tell an oversized one.
std::uint8_t* reply_buffer();
inline constexpr std::size_t reply_buffer_size = packet_buffer_size + 1;

// The outcome of `got` bytes of reply (the counts written into `result`),
// and the bytes themselves into `reply` when given.
status_outcome read_reply(std::size_t got, probe_result& result, std::string* reply);
