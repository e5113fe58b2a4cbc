// The least an HTTP server on Boost.Asio does for a keep-alive scraper, for
// the exporter's benchmark of its limit: one io_context a thread, each
// connection read until its header ends and answered with a fixed page, no
// parsing beyond that. Prints its port, then serves until it is ended.
//
//   minimal-http-server THREADS
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "exporter/core/asio.h"

namespace asio = boost::asio;
using asio::ip::tcp;

namespace {

constexpr std::string_view answer =
    "HTTP/1.1 200 OK\r\nContent-Type: text/plain; version=0.0.4; charset=utf-8\r\n"
    "Content-Length: 16\r\n\r\nprobe_success 1\n";

asio::awaitable<void> serve(tcp::socket socket) {
    std::string buffer;
    boost::system::error_code error;
    while (true) {
        const std::size_t end =
            co_await asio::async_read_until(socket, asio::dynamic_buffer(buffer), "\r\n\r\n",
                                            asio::redirect_error(asio::use_awaitable, error));
        if (error) {
            co_return;
        }
        buffer.erase(0, end);
        co_await asio::async_write(socket, asio::buffer(answer),
                                   asio::redirect_error(asio::use_awaitable, error));
        if (error) {
            co_return;
        }
    }
}

asio::awaitable<void> accept(tcp::acceptor& acceptor,
                             const std::vector<std::unique_ptr<asio::io_context>>& contexts) {
    std::size_t next = 0;
    while (true) {
        asio::io_context& there = *contexts[next++ % contexts.size()];
        tcp::socket socket = co_await acceptor.async_accept(there, asio::use_awaitable);
        socket.set_option(tcp::no_delay(true));
        asio::co_spawn(there, serve(std::move(socket)), asio::detached);
    }
}

}  // namespace

int main(int argc, char** argv) {
    const unsigned threads = argc > 1 ? static_cast<unsigned>(std::atoi(argv[1])) : 4;
    std::vector<std::unique_ptr<asio::io_context>> contexts;
    std::vector<asio::executor_work_guard<asio::io_context::executor_type>> busy;
    for (unsigned i = 0; i < threads; ++i) {
        contexts.push_back(std::make_unique<asio::io_context>(1));
        busy.push_back(asio::make_work_guard(*contexts.back()));
    }
    tcp::acceptor acceptor(*contexts.front(),
                           tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    std::printf("%u\n", static_cast<unsigned>(acceptor.local_endpoint().port()));
    std::fflush(stdout);
    asio::co_spawn(*contexts.front(), accept(acceptor, contexts), asio::detached);
    std::vector<std::thread> workers;
    for (unsigned i = 1; i < threads; ++i) {
        workers.emplace_back([&io = *contexts[i]] { io.run(); });
    }
    contexts.front()->run();
}
