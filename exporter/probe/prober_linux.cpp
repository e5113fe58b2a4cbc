// The prober's body on Linux: the socket made non-blocking and
// close-on-exec at once, watched for its reply by the io_context's
// readiness poller from one registration, the query sent before anything
// waits, the reply read when it is there: socket, connect, epoll_ctl, send,
// recv, close, and no more.
#include <netinet/in.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

#include "exporter/base/descriptors.h"
#include "exporter/base/readiness_linux.h"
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

// Wakes the probe, which waits on a timer that never expires, when its
// socket is ready; what the probe's watch on its deadline wakes too.
struct reply_watcher final : readiness_poller::watcher {
    explicit reply_watcher(const asio::any_io_executor& executor)
        : woken(executor, steady_clock::time_point::max()) {}
    void ready(std::uint32_t) override {
        readable = true;
        woken.cancel();
    }
    static void wake(void* self) {
        static_cast<reply_watcher*>(self)->woken.cancel();
    }
    asio::steady_timer woken;
    bool readable = false;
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
    reply_watcher watcher(deadline.get_executor());
    const owned_socket socket(::socket(server.protocol().family(),
                                       SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, IPPROTO_UDP));
    if (socket.fd < 0) {
        if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS) {
            note_out_of_descriptors(descriptor_use::probe);
        }
        co_return finish(status_outcome::socket_failed);
    }
    if (::connect(socket.fd, server.data(), static_cast<socklen_t>(server.size())) != 0) {
        co_return finish(status_outcome::send_failed);
    }
    if (!readiness_poller::of(deadline.get_executor()).watch(socket.fd, EPOLLIN, watcher)) {
        co_return finish(status_outcome::socket_failed);
    }
    query_schedule queries(result.sent, deadline.expiry(), retries);
    socket_watch watch(deadline, &reply_watcher::wake, &watcher);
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
                watch.wake_at(*after);
            }
        }
        if (!watcher.readable) {
            if (watch.deadline_passed()) {
                break;  // timed out
            }
            co_await watcher.woken.async_wait(asio::redirect_error(asio::use_awaitable, ignored));
            continue;  // ready, the deadline, or the next query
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
    co_await watch.close();
    co_return finish(outcome);
}
