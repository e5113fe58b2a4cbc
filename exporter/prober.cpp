// The prober's socket, datagram, deadline and reply reading. The socket is
// connected to the server, so that only the server's address and port can
// answer.
#include "exporter/prober.h"

#include <algorithm>
#include <array>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <memory>

#include "exporter/descriptors.h"
#include "status/status_protocol.h"

namespace asio = boost::asio;
using asio::ip::udp;

namespace {

void watch_deadline(asio::steady_timer& deadline, const std::shared_ptr<udp::socket>& socket,
                    const std::shared_ptr<bool>& finished) {
    deadline.async_wait([&deadline, socket, finished](const boost::system::error_code&) {
        if (*finished) {
            return;  // the reply is in; the timer may be gone
        }
        if (deadline.expiry() > std::chrono::steady_clock::now()) {
            watch_deadline(deadline, socket, finished);
            return;
        }
        boost::system::error_code ignored;
        socket->cancel(ignored);
    });
}

// The receive's outcome; shared with its handler, which may run after the
// probe's frame is gone.
struct pending_receive {
    explicit pending_receive(const asio::any_io_executor& executor)
        : ended(executor, std::chrono::steady_clock::time_point::max()) {}
    // One byte more than a reply may have, to tell an oversized one.
    std::array<std::uint8_t, packet_buffer_size + 1> reply{};
    boost::system::error_code error;
    std::size_t received = 0;
    bool done = false;
    // Never expires: the receive's handler cancels it to wake the probe.
    asio::steady_timer ended;
};

}  // namespace

asio::awaitable<probe_result> probe_server(udp::endpoint server, asio::steady_timer& deadline,
                                           std::string* reply) {
    probe_result result;
    result.sent = std::chrono::steady_clock::now();
    auto finish = [&result](status_outcome outcome) {
        result.status.outcome = outcome;
        return result;
    };
    // Shared with the deadline's handler, which may run after this frame is gone.
    auto socket = std::make_shared<udp::socket>(deadline.get_executor());
    boost::system::error_code error;
    socket->open(server.protocol(), error);
    if (error) {
        if (out_of_descriptors(error)) {
            note_out_of_descriptors(descriptor_use::probe);
        }
        co_return finish(status_outcome::socket_failed);
    }
    socket->connect(server, error);
    if (error) {
        co_return finish(status_outcome::send_failed);
    }

    // The receive is under way before the query leaves: a closed port's ICMP
    // port-unreachable fails a receive that is waiting for it on Windows, on
    // Linux and under Wine, but Wine leaves a receive that begins after it
    // waiting to the deadline (Windows fails that one too, with WSAECONNRESET).
    auto receive = std::make_shared<pending_receive>(deadline.get_executor());
    socket->async_receive(asio::buffer(receive->reply),
                          [receive](const boost::system::error_code& failed, std::size_t got) {
                              receive->error = failed;
                              receive->received = got;
                              receive->done = true;
                              receive->ended.cancel();
                          });
    result.sent = std::chrono::steady_clock::now();
    const std::size_t sent = co_await socket->async_send(
        asio::buffer(status_query_datagram, sizeof status_query_datagram),
        asio::redirect_error(asio::use_awaitable, error));
    if (error || sent != sizeof status_query_datagram) {
        boost::system::error_code ignored;
        socket->cancel(ignored);
        co_return finish(status_outcome::send_failed);
    }

    // The receive ends when the deadline passes, or is brought forward;
    // moved later (another request joined a shared probe), the wait goes on.
    auto finished = std::make_shared<bool>(false);
    watch_deadline(deadline, socket, finished);
    // One thread runs this context, so the receive cannot end between the
    // look and the wait.
    if (!receive->done) {
        co_await receive->ended.async_wait(asio::redirect_error(asio::use_awaitable, error));
    }
    *finished = true;
    deadline.cancel();
    if (receive->error == asio::error::operation_aborted) {
        co_return finish(status_outcome::timed_out);
    }
    if (!receive->error && reply != nullptr) {
        reply->assign(reinterpret_cast<const char*>(receive->reply.data()),
                      std::min(receive->received, packet_buffer_size));
    }
    if (receive->error || receive->received == 0 || receive->received > packet_buffer_size) {
        co_return finish(status_outcome::receive_failed);
    }
    const std::uint8_t* position = receive->reply.data();
    std::uint64_t remaining = receive->received;
    co_return finish(
        read_reply_counts(position, remaining, result.status.users, result.status.max_users));
}
