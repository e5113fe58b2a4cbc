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

}  // namespace

asio::awaitable<probe_result> probe_server(udp::endpoint server, asio::steady_timer& deadline) {
    probe_result result;
    auto finish = [&result](status_outcome outcome) {
        result.outcome = outcome;
        return result;
    };
    // Shared with the deadline's handler, which may run after this frame is gone.
    auto socket = std::make_shared<udp::socket>(deadline.get_executor());
    boost::system::error_code error;
    socket->open(server.protocol(), error);
    if (error) {
        co_return finish(status_outcome::socket_failed);
    }
    socket->connect(server, error);
    if (error) {
        co_return finish(status_outcome::send_failed);
    }
    const std::size_t sent = co_await socket->async_send(
        asio::buffer(status_query_datagram, sizeof status_query_datagram),
        asio::redirect_error(asio::use_awaitable, error));
    if (error || sent != sizeof status_query_datagram) {
        co_return finish(status_outcome::send_failed);
    }

    // The receive ends when the deadline passes, or is brought forward;
    // moved later (another request joined a shared probe), the wait goes on.
    auto finished = std::make_shared<bool>(false);
    watch_deadline(deadline, socket, finished);
    // One byte more than a reply may have, to tell an oversized one.
    std::array<std::uint8_t, packet_buffer_size + 1> reply;
    const std::size_t received = co_await socket->async_receive(
        asio::buffer(reply), asio::redirect_error(asio::use_awaitable, error));
    *finished = true;
    deadline.cancel();
    if (error == asio::error::operation_aborted) {
        co_return finish(status_outcome::timed_out);
    }
    if (!error) {
        result.reply.assign(reinterpret_cast<const char*>(reply.data()),
                            std::min(received, packet_buffer_size));
    }
    if (error || received == 0 || received > packet_buffer_size) {
        co_return finish(status_outcome::receive_failed);
    }
    const std::uint8_t* position = reply.data();
    std::uint64_t remaining = received;
    co_return finish(read_reply_counts(position, remaining, result.users, result.max_users));
}
