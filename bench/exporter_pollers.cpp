// Two pollers scraping the same servers through status-query-exporter, as a
// high-availability pair of Prometheus servers does, with the servers played
// here: SERVERS UDP sockets on 127.0.0.1, each answering every query after
// DELAY_MS and counting the datagrams it gets. Each of ROUNDS rounds of
// ROUND_SECONDS, each poller asks /probe?target= for every server once over
// CONNECTIONS keep-alive connections, the second poller OFFSET_SECONDS after
// the first. Prints one line:
//   servers=N rounds=N requests=N ok=N datagrams=N per_server_round=X
//   slowest_round_s=S
// "ok" counts the answers with the server's counts in them.
//
//   exporter-pollers HOST PORT SERVERS ROUNDS ROUND_SECONDS OFFSET_SECONDS DELAY_MS CONNECTIONS

#include <sys/resource.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "support/reply_bytes.h"

#include "exporter/core/asio.h"

namespace asio = boost::asio;
namespace http = boost::beast::http;
using asio::ip::tcp;
using asio::ip::udp;
using std::chrono::steady_clock;

namespace {

struct pair_run {
    tcp::endpoint exporter;
    std::vector<unsigned short> ports;  // the servers'
    int rounds = 0;
    steady_clock::duration round{};
    steady_clock::duration offset{};
    steady_clock::time_point begin;
    std::chrono::milliseconds delay{};
    // The next server each poller asks for, a round each.
    std::array<std::vector<std::size_t>, 2> next;
    std::array<std::vector<std::size_t>, 2> finished;
    long requests = 0;
    long ok = 0;
    long datagrams = 0;
    double slowest_round = 0;
};

asio::awaitable<void> answer_later(udp::socket& socket, udp::endpoint to,
                                   std::chrono::milliseconds delay) {
    asio::steady_timer wait(socket.get_executor(), delay);
    co_await wait.async_wait(asio::use_awaitable);
    static const std::string reply = status_reply(12, 64);
    boost::system::error_code ignored;
    co_await socket.async_send_to(asio::buffer(reply), to,
                                  asio::redirect_error(asio::use_awaitable, ignored));
}

asio::awaitable<void> serve(pair_run& run, std::shared_ptr<udp::socket> socket) {
    std::array<char, 64> bytes{};
    for (;;) {
        udp::endpoint from;
        boost::system::error_code error;
        co_await socket->async_receive_from(asio::buffer(bytes), from,
                                            asio::redirect_error(asio::use_awaitable, error));
        if (error) {
            co_return;
        }
        ++run.datagrams;
        asio::co_spawn(socket->get_executor(), answer_later(*socket, from, run.delay),
                       asio::detached);
    }
}

// One connection of one poller: a share of every round's requests.
asio::awaitable<void> poll(pair_run& run, int poller) {
    const auto executor = co_await asio::this_coro::executor;
    tcp::socket stream(executor);
    co_await stream.async_connect(run.exporter, asio::use_awaitable);
    boost::beast::flat_buffer buffer;
    asio::steady_timer start(executor);
    for (int round = 0; round < run.rounds; ++round) {
        const steady_clock::time_point at =
            run.begin + round * run.round + (poller == 1 ? run.offset : steady_clock::duration{});
        start.expires_at(at);
        co_await start.async_wait(asio::use_awaitable);
        while (run.next[poller][round] < run.ports.size()) {
            const unsigned short port = run.ports[run.next[poller][round]++];
            http::request<http::empty_body> request(
                http::verb::get, "/probe?target=127.0.0.1:" + std::to_string(port), 11);
            request.set(http::field::host, "127.0.0.1");
            request.set("X-Prometheus-Scrape-Timeout-Seconds", "1");
            co_await http::async_write(stream, request, asio::use_awaitable);
            http::response<http::string_body> response;
            co_await http::async_read(stream, buffer, response, asio::use_awaitable);
            ++run.requests;
            if (response.body().find("\nstatus_query_users 12\n") != std::string::npos) {
                ++run.ok;
            }
            if (++run.finished[poller][round] == run.ports.size()) {
                run.slowest_round =
                    std::max(run.slowest_round,
                             std::chrono::duration<double>(steady_clock::now() - at).count());
            }
        }
    }
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 9) {
        std::fprintf(stderr,
                     "usage: %s HOST PORT SERVERS ROUNDS ROUND_SECONDS OFFSET_SECONDS DELAY_MS "
                     "CONNECTIONS\n",
                     argv[0]);
        return 2;
    }
    const auto servers = static_cast<std::size_t>(std::atol(argv[3]));
    const int connections = std::atoi(argv[8]);
    // A socket for each server and each connection.
    rlimit files{};
    if (getrlimit(RLIMIT_NOFILE, &files) == 0 && files.rlim_cur < files.rlim_max) {
        files.rlim_cur = files.rlim_max;
        (void)setrlimit(RLIMIT_NOFILE, &files);
    }

    asio::io_context io(1);
    pair_run run;
    run.exporter = tcp::endpoint(asio::ip::make_address(argv[1]),
                                 static_cast<unsigned short>(std::atoi(argv[2])));
    run.rounds = std::atoi(argv[4]);
    const auto seconds = [](const char* text) {
        return std::chrono::duration_cast<steady_clock::duration>(
            std::chrono::duration<double>(std::atof(text)));
    };
    run.round = seconds(argv[5]);
    run.offset = seconds(argv[6]);
    run.delay = std::chrono::milliseconds(std::atol(argv[7]));
    for (auto& rounds : run.next) {
        rounds.assign(static_cast<std::size_t>(run.rounds), 0);
    }
    run.finished = run.next;
    for (std::size_t i = 0; i < servers; ++i) {
        auto socket = std::make_shared<udp::socket>(
            io, udp::endpoint(asio::ip::make_address_v4("127.0.0.1"), 0));
        run.ports.push_back(socket->local_endpoint().port());
        asio::co_spawn(io, serve(run, std::move(socket)), asio::detached);
    }
    run.begin = steady_clock::now() + std::chrono::milliseconds(200);
    for (int poller = 0; poller < 2; ++poller) {
        for (int c = 0; c < connections; ++c) {
            asio::co_spawn(io, poll(run, poller), asio::detached);
        }
    }
    // The last round, and a second for its late answers.
    io.run_until(run.begin + run.rounds * run.round + std::chrono::seconds(1));
    std::printf(
        "servers=%zu rounds=%d requests=%ld ok=%ld datagrams=%ld per_server_round=%.2f "
        "slowest_round_s=%.3f\n",
        servers, run.rounds, run.requests, run.ok, run.datagrams,
        static_cast<double>(run.datagrams) / static_cast<double>(servers * run.rounds),
        run.slowest_round);
    return run.ok == run.requests && run.requests == 2L * run.rounds * static_cast<long>(servers)
               ? 0
               : 1;
}
