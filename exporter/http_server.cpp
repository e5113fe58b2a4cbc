// Listeners and connections: requests read one after another and handed to
// the request handler, answers written back.
#include "exporter/http_server.h"

#include <algorithm>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http.hpp>
#include <chrono>
#include <cstdio>
#include <iterator>

#include "exporter/core/request_plan.h"
#include "exporter/socket_error_text.h"

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using asio::ip::tcp;

namespace {

// Long enough to keep a connection between scrapes a minute apart.
constexpr std::chrono::seconds idle_limit{300};
// A client that reads its answer slower than this is dropped.
constexpr std::chrono::seconds write_limit{30};

struct session_context {
    request_handler& handler;
    exporter_counters& counters;
};

bool is_http_fault(const boost::system::error_code& error) {
    return error.category() == http::make_error_code(http::error::bad_method).category() &&
           error != http::error::end_of_stream;
}

// One connection: requests one after another, until the client closes it,
// asks for the end, stays idle too long, or sends what is not HTTP.
asio::awaitable<void> serve_connection(beast::tcp_stream stream, session_context context) {
    beast::flat_buffer buffer;
    while (true) {
        http::request_parser<http::string_body> parser;
        parser.header_limit(max_request_header_bytes);
        parser.body_limit(max_request_body_bytes);
        boost::system::error_code error;
        stream.expires_after(idle_limit);
        co_await http::async_read(stream, buffer, parser,
                                  asio::redirect_error(asio::use_awaitable, error));
        http_response reply;
        bool keep_alive = false;
        if (!error) {
            reply = co_await context.handler.answer(parser.get());
            keep_alive = parser.get().keep_alive();
        } else if (is_http_fault(error)) {
            reply =
                error == http::error::header_limit
                    ? refusal_response(431, "the request's header is larger than " +
                                                std::to_string(max_request_header_bytes) + " bytes")
                    : refusal_response(400, "the request is not HTTP/1.1 the exporter can read");
        } else {
            break;  // closed, reset or idle
        }
        context.counters.count_answer(reply.result_int());
        reply.keep_alive(keep_alive);
        reply.prepare_payload();
        stream.expires_after(write_limit);
        co_await http::async_write(stream, reply, asio::redirect_error(asio::use_awaitable, error));
        if (error || !keep_alive) {
            break;
        }
    }
    boost::system::error_code ignored;
    stream.socket().shutdown(tcp::socket::shutdown_send, ignored);
}

// Owns the connection's stream for as long as it is served.
asio::awaitable<void> connection_task(beast::tcp_stream stream, session_context context) {
    try {
        co_await serve_connection(std::move(stream), context);
    } catch (const std::exception& fault) {
        // Nowhere else to report it; the connection is gone either way.
        (void)std::fprintf(stderr, "status-query-exporter: a connection failed: %s\n",
                           fault.what());
    }
    context.counters.connections.fetch_sub(1);
}

asio::awaitable<void> accept_connections(
    const std::vector<std::unique_ptr<asio::io_context>>& contexts, tcp::acceptor& acceptor,
    session_context context, std::uint64_t connection_limit) {
    std::size_t next = 0;
    while (acceptor.is_open()) {
        boost::system::error_code error;
        // The connection and its probes stay on one thread's context.
        asio::io_context& io = *contexts[next++ % contexts.size()];
        tcp::socket socket =
            co_await acceptor.async_accept(io, asio::redirect_error(asio::use_awaitable, error));
        if (error) {
            // Out of descriptors, say: wait rather than spin, and take the
            // connection once one is free.
            asio::steady_timer pause(acceptor.get_executor(), std::chrono::milliseconds(100));
            co_await pause.async_wait(asio::redirect_error(asio::use_awaitable, error));
            continue;
        }
        if (context.counters.connections.fetch_add(1) >= connection_limit) {
            context.counters.connections.fetch_sub(1);
            socket.close(error);
            continue;
        }
        const asio::any_io_executor executor = socket.get_executor();
        asio::co_spawn(executor, connection_task(beast::tcp_stream(std::move(socket)), context),
                       asio::detached);
    }
}

bool open_acceptor(tcp::acceptor& acceptor, const tcp::endpoint& endpoint, bool dual_stack,
                   boost::system::error_code& error) {
    acceptor.open(endpoint.protocol(), error);
    if (error) {
        return false;
    }
#ifndef _WIN32
    // Lets a restarted exporter take its port while old connections linger.
    // Windows gives this option another meaning: sharing the port.
    acceptor.set_option(tcp::acceptor::reuse_address(true), error);
#endif
    if (endpoint.address().is_v6()) {
        acceptor.set_option(asio::ip::v6_only(!dual_stack), error);
        if (error && !dual_stack) {
            return false;
        }
        error.clear();
    }
    acceptor.bind(endpoint, error);
    if (!error) {
        acceptor.listen(asio::socket_base::max_listen_connections, error);
    }
    if (error) {
        acceptor.close();
        return false;
    }
    return true;
}

}  // namespace

http_server::http_server(const std::vector<std::unique_ptr<asio::io_context>>& contexts,
                         const exporter_options& options, lookup_pool& lookups)
    : contexts_(contexts), options_(options), handler_(options, lookups, counters_) {}

bool http_server::open(std::string& error) {
    for (const listen_address& listen : options_.listen) {
        const std::string shown =
            (listen.host.find(':') != std::string::npos ? "[" + listen.host + "]" : listen.host) +
            ":" + std::to_string(listen.port);
        boost::system::error_code fault;
        if (listen.host.empty()) {
            // Every address: one IPv6 socket that takes IPv4 too, or an IPv4
            // one where the machine has no IPv6.
            auto acceptor = std::make_unique<tcp::acceptor>(*contexts_.front());
            if (open_acceptor(*acceptor, tcp::endpoint(tcp::v6(), listen.port), true, fault) ||
                open_acceptor(*acceptor, tcp::endpoint(tcp::v4(), listen.port), false, fault)) {
                acceptors_.push_back(std::move(acceptor));
                continue;
            }
        } else {
            tcp::resolver resolver(*contexts_.front());
            const auto found = resolver.resolve(listen.host, std::to_string(listen.port),
                                                tcp::resolver::passive, fault);
            for (const auto& entry : found) {
                auto acceptor = std::make_unique<tcp::acceptor>(*contexts_.front());
                if (!open_acceptor(*acceptor, entry.endpoint(), false, fault)) {
                    break;
                }
                acceptors_.push_back(std::move(acceptor));
            }
            if (!fault && !found.empty()) {
                continue;
            }
        }
        error = "cannot listen on " + shown + ": " + socket_error_text(fault);
        acceptors_.clear();
        return false;
    }
    return true;
}

std::vector<tcp::endpoint> http_server::endpoints() const {
    std::vector<tcp::endpoint> where;
    std::transform(acceptors_.begin(), acceptors_.end(), std::back_inserter(where),
                   [](const auto& acceptor) { return acceptor->local_endpoint(); });
    return where;
}

void http_server::start() {
    const session_context context{handler_, counters_};
    for (const auto& acceptor : acceptors_) {
        asio::co_spawn(acceptor->get_executor(),
                       accept_connections(contexts_, *acceptor, context, connection_limit()),
                       asio::detached);
    }
}
