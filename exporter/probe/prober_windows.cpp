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
