// The prober's body on Windows: an overlapped receive under way before each
// query leaves, into a buffer of the probe's own. A closed port's ICMP
// port-unreachable fails a receive that is waiting for it on Windows and
// under Wine, but Wine leaves a receive that begins after it waiting to the
// deadline (Windows fails that one too, with WSAECONNRESET).

#include <array>
#include <cstring>

#include "exporter/base/descriptors.h"
#include "exporter/core/asio.h"
#include "exporter/probe/prober_internal.h"

namespace asio = boost::asio;
using asio::ip::udp;
using std::chrono::steady_clock;

namespace {

// Wakes the probe's wait (`wake(arg)`, which cancels it) when the deadline
// passes or is brought forward, and when the next query is due. Its
// handlers touch the frame it lives in until close() has been awaited.
class socket_watch {
  public:
    socket_watch(boost::asio::steady_timer& deadline, void (*wake)(void*), void* arg);
    // Also ends the waits at `when`, for the next query.
    void wake_at(std::chrono::steady_clock::time_point when);
    bool deadline_passed() const;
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

}  // namespace

asio::awaitable<probe_result> probe_server(udp::endpoint server, asio::steady_timer& deadline,
                                           unsigned retries, std::string* reply) {
    probe_result result;
    result.sent = steady_clock::now();
    const auto finish = [&result](status_outcome outcome) {
        result.status.outcome = outcome;
        return result;
    };
    udp::socket socket(deadline.get_executor());
    boost::system::error_code error;
    socket.open(server.protocol(), error);
    if (error) {
        if (out_of_descriptors(error)) {
            note_out_of_descriptors(descriptor_use::probe);
        }
        co_return finish(status_outcome::socket_failed);
    }
    socket.connect(server, error);
    if (error) {
        co_return finish(status_outcome::send_failed);
    }

    // The receive under way, its handler waking the probe; it touches this
    // frame, which waits for it before it ends.
    struct pending_receive {
        std::array<std::uint8_t, reply_buffer_size> bytes{};
        bool under_way = false;
        bool done = false;
        boost::system::error_code error;
        std::size_t got = 0;
    } receive;
    asio::steady_timer woken(deadline.get_executor(), steady_clock::time_point::max());
    const auto start_receive = [&] {
        receive.under_way = true;
        receive.done = false;
        socket.async_receive(asio::buffer(receive.bytes),
                             [&](const boost::system::error_code& failed, std::size_t got) {
                                 receive.under_way = false;
                                 receive.done = true;
                                 receive.error = failed;
                                 receive.got = got;
                                 woken.cancel();
                             });
    };
    query_schedule queries(result.sent, deadline.expiry(), retries);
    socket_watch watch(
        deadline,
        [](void* watched) {
            boost::system::error_code ignored;
            static_cast<udp::socket*>(watched)->cancel(ignored);
        },
        &socket);
    status_outcome outcome = status_outcome::timed_out;
    while (true) {
        if (!receive.under_way) {
            start_receive();
        }
        if (const auto due = queries.next(); due && *due <= steady_clock::now()) {
            if (queries.count() == 0) {
                result.sent = steady_clock::now();
            }
            if (socket.send(asio::buffer(status_query_datagram, sizeof status_query_datagram), 0,
                            error) != sizeof status_query_datagram) {
                outcome = status_outcome::send_failed;
                break;
            }
            queries.sent();
            if (const auto after = queries.next()) {
                watch.wake_at(*after);
            }
        }
        if (watch.deadline_passed()) {
            break;
        }
        while (!receive.done) {
            co_await woken.async_wait(asio::redirect_error(asio::use_awaitable, error));
        }
        if (receive.error == asio::error::operation_aborted) {
            // Asked again after the wait above, which takes time.
            // cppcheck-suppress identicalConditionAfterEarlyExit
            if (watch.deadline_passed()) {
                break;  // timed out
            }
            continue;  // the next query is due
        }
        outcome = status_outcome::receive_failed;
        if (!receive.error) {
            std::memcpy(reply_buffer(), receive.bytes.data(), receive.got);
            outcome = read_reply(receive.got, result, reply);
        }
        break;
    }
    if (receive.under_way) {
        boost::system::error_code ignored;
        socket.cancel(ignored);
        while (!receive.done) {
            co_await woken.async_wait(asio::redirect_error(asio::use_awaitable, error));
        }
    }
    result.datagrams = queries.count();
    co_await watch.close();
    co_return finish(outcome);
}
