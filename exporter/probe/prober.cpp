// What both prober bodies share: the schedule of the queries and the
// reading of the reply.

#include <algorithm>
#include <array>

#include "exporter/core/asio.h"
#include "exporter/probe/prober_internal.h"

using std::chrono::steady_clock;

// Splits the time to the deadline into retries + 1 equal steps, leaving the last query a step for
// its reply: 2 retries over 3 s go out at 0, 1 and 2 s.
query_schedule::query_schedule(steady_clock::time_point first, steady_clock::time_point deadline,
                               unsigned retries)
    : first_(first),
      step_(retries == 0 || deadline <= first ? steady_clock::duration::zero()
                                              : (deadline - first) / (retries + 1)),
      planned_(retries + 1) {}

std::optional<steady_clock::time_point> query_schedule::next() const {
    // With a zero step every retry would be due at once, so only the first query goes.
    if (sent_ >= planned_ || (sent_ > 0 && step_ == steady_clock::duration::zero())) {
        return std::nullopt;
    }
    return first_ + step_ * sent_;
}

// Every probe on a thread shares this buffer, so no coroutine may suspend between filling it and
// read_reply.
std::uint8_t* reply_buffer() {
    thread_local std::array<std::uint8_t, reply_buffer_size> buffer;
    return buffer.data();
}

status_outcome read_reply(std::size_t got, probe_result& result, std::string* reply) {
    const std::uint8_t* position = reply_buffer();
    if (reply != nullptr) {
        // Copied before the size check, so a rejected reply is still handed over, cut to
        // packet_buffer_size.
        reply->assign(reinterpret_cast<const char*>(position), std::min(got, packet_buffer_size));
    }
    if (got == 0 || got > packet_buffer_size) {
        return status_outcome::receive_failed;
    }
    std::uint64_t remaining = got;
    return read_reply_counts(position, remaining, result.status.users, result.status.max_users);
}
