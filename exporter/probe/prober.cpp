// What both prober bodies share: the schedule of the queries, the watch on
// the deadline, and the reading of the reply.

#include <algorithm>
#include <array>

#include "exporter/core/asio.h"
#include "exporter/probe/prober_internal.h"

namespace asio = boost::asio;
using std::chrono::steady_clock;

query_schedule::query_schedule(steady_clock::time_point first, steady_clock::time_point deadline,
                               unsigned retries)
    : first_(first),
      step_(retries == 0 || deadline <= first ? steady_clock::duration::zero()
                                              : (deadline - first) / (retries + 1)),
      planned_(retries + 1) {}

std::optional<steady_clock::time_point> query_schedule::next() const {
    if (sent_ >= planned_ || (sent_ > 0 && step_ == steady_clock::duration::zero())) {
        return std::nullopt;
    }
    return first_ + step_ * sent_;
}

socket_watch::socket_watch(asio::steady_timer& deadline, void (*wake)(void*), void* arg)
    : deadline_(deadline), wake_(wake), arg_(arg) {
    watch_deadline();
}

void socket_watch::watch_deadline() {
    deadline_waiting_ = true;
    deadline_.async_wait([this](const boost::system::error_code&) {
        deadline_waiting_ = false;
        if (over_) {
            return;
        }
        // Cancelled for a later expiry: the wait goes on.
        if (deadline_.expiry() > steady_clock::now()) {
            watch_deadline();
            return;
        }
        wake_(arg_);
    });
}

void socket_watch::wake_at(steady_clock::time_point when) {
    if (!resend_) {
        resend_.emplace(deadline_.get_executor());
    }
    resend_->expires_at(when);
    resend_waiting_ = true;
    resend_->async_wait([this](const boost::system::error_code& error) {
        resend_waiting_ = false;
        if (!over_ && !error) {
            wake_(arg_);
        }
    });
}

bool socket_watch::deadline_passed() const {
    return deadline_.expiry() <= steady_clock::now();
}

bool socket_watch::query_due() const {
    return resend_ && resend_->expiry() <= steady_clock::now();
}

asio::awaitable<void> socket_watch::close() {
    over_ = true;
    if (deadline_waiting_) {
        // Its handler, aborted, runs before what is posted after it.
        deadline_.cancel();
    }
    if (resend_waiting_) {
        resend_->cancel();
    }
    while (deadline_waiting_ || resend_waiting_) {
        co_await asio::post(deadline_.get_executor(), asio::use_awaitable);
    }
}

std::uint8_t* reply_buffer() {
    thread_local std::array<std::uint8_t, reply_buffer_size> buffer;
    return buffer.data();
}

status_outcome read_reply(std::size_t got, probe_result& result, std::string* reply) {
    const std::uint8_t* position = reply_buffer();
    if (reply != nullptr) {
        reply->assign(reinterpret_cast<const char*>(position), std::min(got, packet_buffer_size));
    }
    if (got == 0 || got > packet_buffer_size) {
        return status_outcome::receive_failed;
    }
    std::uint64_t remaining = got;
    return read_reply_counts(position, remaining, result.status.users, result.status.max_users);
}
