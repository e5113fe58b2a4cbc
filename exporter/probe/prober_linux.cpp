// The prober's body on Linux: the socket made non-blocking and
// close-on-exec at once, the query sent before anything waits, one
// registration with the reactor for the reply, which is read when it is
// there: socket, connect, send, epoll_ctl, recv, close.

#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

#include "exporter/base/descriptors.h"
#include "exporter/core/asio.h"
#include "exporter/probe/prober_internal.h"

namespace asio = boost::asio;
using asio::ip::udp;
using std::chrono::steady_clock;

asio::awaitable<probe_result> probe_server(udp::endpoint server, asio::steady_timer& deadline,
                                           unsigned retries, std::string* reply) {
    probe_result result;
    result.sent = steady_clock::now();
    const auto finish = [&result](status_outcome outcome) {
        result.status.outcome = outcome;
        return result;
    };
    const int fd = ::socket(server.protocol().family(), SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC,
                            IPPROTO_UDP);
    if (fd < 0) {
        if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS) {
            note_out_of_descriptors(descriptor_use::probe);
        }
        co_return finish(status_outcome::socket_failed);
    }
    udp::socket socket(deadline.get_executor());
    boost::system::error_code error;
    socket.assign(server.protocol(), fd, error);
    if (error) {
        ::close(fd);
        co_return finish(status_outcome::socket_failed);
    }
    if (::connect(fd, server.data(), static_cast<socklen_t>(server.size())) != 0) {
        co_return finish(status_outcome::send_failed);
    }
    query_schedule queries(result.sent, deadline.expiry(), retries);
    socket_watch watch(socket, deadline);
    status_outcome outcome = status_outcome::timed_out;
    while (true) {
        if (const auto due = queries.next(); due && *due <= steady_clock::now()) {
            if (queries.count() == 0) {
                result.sent = steady_clock::now();
            }
            if (::send(fd, status_query_datagram, sizeof status_query_datagram, 0) !=
                static_cast<ssize_t>(sizeof status_query_datagram)) {
                outcome = status_outcome::send_failed;
                break;
            }
            queries.sent();
            if (const auto after = queries.next()) {
                watch.wake_at(*after);
            }
        }
        if (watch.deadline_passed()) {
            break;  // timed out
        }
        co_await socket.async_wait(udp::socket::wait_read,
                                   asio::redirect_error(asio::use_awaitable, error));
        if (error) {
            if (watch.deadline_passed()) {
                break;  // timed out
            }
            continue;  // the next query is due
        }
        const ssize_t got = ::recv(fd, reply_buffer(), reply_buffer_size, MSG_DONTWAIT);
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
