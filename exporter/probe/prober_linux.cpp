// The prober's body on Linux: the socket made non-blocking and
// close-on-exec at once, watched for its reply by the io_context's
// readiness poller from one registration, the query sent before anything
// waits, the reply read when it is there: socket, connect, epoll_ctl, send,
// recv, close, and no more. The probe waits on its deadline timer alone,
// which the reply's readiness (and the next query's time, with retries)
// cancels to wake it.
#include <netinet/in.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <optional>

#include "exporter/base/descriptors.h"
#include "exporter/base/readiness_linux.h"
#include "exporter/core/asio.h"
#include "exporter/probe/prober_internal.h"

namespace asio = boost::asio;
using asio::ip::udp;
using std::chrono::steady_clock;

namespace {

// The socket, closed with the probe.
struct owned_socket {
    explicit owned_socket(int descriptor) : fd(descriptor) {}
    ~owned_socket() {
        if (fd >= 0) {
            ::close(fd);
        }
    }
    owned_socket(const owned_socket&) = delete;
    owned_socket& operator=(const owned_socket&) = delete;
    int fd;
};

// Wakes the probe's wait on its deadline when the socket is ready.
struct reply_watcher final : readiness_poller::watcher {
    explicit reply_watcher(asio::steady_timer& deadline) : deadline(deadline) {}
    void ready(std::uint32_t) override {
        readable = true;
        deadline.cancel();
    }
    asio::steady_timer& deadline;
    bool readable = false;
};

// With retries: wakes the probe's wait when the next query is due. Its
// handler touches the probe's frame, which waits for it before it ends.
struct resend_watch {
    explicit resend_watch(asio::steady_timer& deadline)
        : deadline(deadline), timer(deadline.get_executor()) {}
    void at(steady_clock::time_point when) {
        timer.expires_at(when);
        waiting = true;
        timer.async_wait([this](const boost::system::error_code& error) {
            waiting = false;
            if (!error) {
                deadline.cancel();
            }
        });
    }
    asio::steady_timer& deadline;
    asio::steady_timer timer;
    bool waiting = false;
};

}  // namespace

asio::awaitable<probe_result> probe_server(udp::endpoint server, asio::steady_timer& deadline,
                                           unsigned retries, std::string* reply) {
    probe_result result;
    result.sent = steady_clock::now();
    const auto finish = [&result](status_outcome outcome) {
        result.status.outcome = outcome;
        return result;
    };
    // Declared before the socket, so that it outlives the socket's place in
    // the poller's set, which its close ends.
    reply_watcher watcher(deadline);
    const int made = ::socket(server.protocol().family(), SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC,
                              IPPROTO_UDP);
    if (made < 0) {
        if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS) {
            note_out_of_descriptors(descriptor_use::probe);
        }
        co_return finish(status_outcome::socket_failed);
    }
    const owned_socket socket(made);
    if (::connect(socket.fd, server.data(), static_cast<socklen_t>(server.size())) != 0) {
        co_return finish(status_outcome::send_failed);
    }
    if (!readiness_poller::of(deadline.get_executor()).watch(socket.fd, EPOLLIN, watcher)) {
        if (errno == EMFILE || errno == ENFILE || errno == ENOMEM) {
            note_out_of_descriptors(descriptor_use::probe);
        }
        co_return finish(status_outcome::socket_failed);
    }
    query_schedule queries(result.sent, deadline.expiry(), retries);
    std::optional<resend_watch> resend;
    status_outcome outcome = status_outcome::timed_out;
    boost::system::error_code ignored;
    while (true) {
        if (const auto due = queries.next(); due && *due <= steady_clock::now()) {
            if (queries.count() == 0) {
                result.sent = steady_clock::now();
            }
            if (::send(socket.fd, status_query_datagram, sizeof status_query_datagram, 0) !=
                static_cast<ssize_t>(sizeof status_query_datagram)) {
                outcome = status_outcome::send_failed;
                break;
            }
            queries.sent();
            if (const auto after = queries.next()) {
                if (!resend) {
                    resend.emplace(deadline);
                }
                resend->at(*after);
            }
        }
        if (!watcher.readable) {
            // Expired, brought forward, or woken by the reply or the next
            // query's time.
            if (deadline.expiry() <= steady_clock::now()) {
                break;  // timed out
            }
            co_await deadline.async_wait(asio::redirect_error(asio::use_awaitable, ignored));
            continue;
        }
        watcher.readable = false;
        const ssize_t got = ::recv(socket.fd, reply_buffer(), reply_buffer_size, MSG_DONTWAIT);
        if (got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            continue;
        }
        // A closed port's ICMP port-unreachable fails the read.
        outcome = got < 0 ? status_outcome::receive_failed
                          : read_reply(static_cast<std::size_t>(got), result, reply);
        break;
    }
    result.datagrams = queries.count();
    if (resend) {
        resend->timer.cancel();
        while (resend->waiting) {
            co_await asio::post(deadline.get_executor(), asio::use_awaitable);
        }
    }
    co_return finish(outcome);
}
