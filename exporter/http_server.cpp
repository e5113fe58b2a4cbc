// Listeners, connections and the answer to each request. Everything that can
// refuse a request is decided by plan_request before a probe begins.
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
#include <boost/version.hpp>
#include <chrono>
#include <cstdio>
#include <iterator>

#include "exporter/probe.h"
#include "exporter/request.h"

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using asio::ip::tcp;

namespace {

// Long enough to keep a connection between scrapes a minute apart.
constexpr std::chrono::seconds idle_limit{300};
// A client that reads its answer slower than this is dropped.
constexpr std::chrono::seconds write_limit{30};

const char* const index_page =
    "<!DOCTYPE html>\n"
    "<html><head><meta charset=\"utf-8\"><title>status-query-exporter</title></head>\n"
    "<body><h1>status-query-exporter</h1>\n"
    "<p>Asks servers for their user counts, one status query a probe.</p>\n"
    "<ul><li><a href=\"/metrics\">/metrics</a>: the exporter's own metrics</li>\n"
    "<li>/probe?target=HOST[:PORT]: one probe (port 5121 when left out)</li></ul>\n"
    "<form action=\"/probe\"><input name=\"target\" placeholder=\"HOST:5121\">\n"
    "<button>Probe</button></form>\n"
    "</body></html>\n";

std::string boost_version() {
    return std::to_string(BOOST_VERSION / 100000) + "." +
           std::to_string(BOOST_VERSION / 100 % 1000) + "." + std::to_string(BOOST_VERSION % 100);
}

using response = http::response<http::string_body>;

response text_response(unsigned status, std::string body, const char* content_type) {
    response reply(static_cast<http::status>(status), 11);
    reply.set(http::field::content_type, content_type);
    reply.body() = std::move(body);
    return reply;
}

response refusal(unsigned status, const std::string& reason) {
    return text_response(status, reason + "\n", "text/plain; charset=utf-8");
}

// Holds a place among the probes in flight for as long as it lives.
class flight_ticket {
  public:
    flight_ticket(std::atomic<std::uint64_t>& in_flight, std::uint64_t limit)
        : in_flight_(in_flight) {
        admitted_ = in_flight_.fetch_add(1) < limit;
        if (!admitted_) {
            in_flight_.fetch_sub(1);
        }
    }
    ~flight_ticket() {
        if (admitted_) {
            in_flight_.fetch_sub(1);
        }
    }
    flight_ticket(const flight_ticket&) = delete;
    flight_ticket& operator=(const flight_ticket&) = delete;
    bool admitted() const {
        return admitted_;
    }

  private:
    std::atomic<std::uint64_t>& in_flight_;
    bool admitted_ = false;
};

struct session_context {
    const exporter_options& options;
    lookup_pool& lookups;
    exporter_counters& counters;
};

asio::awaitable<response> answer(const http::request<http::string_body>& request,
                                 session_context& context) {
    std::optional<std::string_view> scrape_timeout;
    const auto header = request.find("X-Prometheus-Scrape-Timeout-Seconds");
    if (header != request.end()) {
        scrape_timeout = std::string_view(header->value().data(), header->value().size());
    }
    const probe_settings settings{context.options.timeout_offset_seconds, &context.options.allowed};
    const request_plan plan = plan_request(
        std::string_view(request.method_string().data(), request.method_string().size()),
        std::string_view(request.target().data(), request.target().size()), scrape_timeout,
        settings);
    switch (plan.kind) {
        case page_kind::refused: {
            response refused = refusal(plan.status, plan.reason);
            if (plan.status == 405) {
                refused.set(http::field::allow, "GET");
            }
            co_return refused;
        }
        case page_kind::index:
            co_return text_response(200, index_page, "text/html; charset=utf-8");
        case page_kind::metrics:
            co_return text_response(
                200,
                exporter_page(context.counters.snapshot(context.options.max_in_flight),
                              STATUS_QUERY_VERSION, boost_version()),
                exposition_content_type);
        case page_kind::probe:
            break;
    }
    const flight_ticket ticket(context.counters.in_flight, context.options.max_in_flight);
    if (!ticket.admitted()) {
        co_return refusal(503, "too many probes in flight: the limit is " +
                                   std::to_string(context.options.max_in_flight));
    }
    const probe_outcome outcome = co_await run_probe(plan.target, plan.limit, context.lookups,
                                                     &context.options.allowed, plan.check_address);
    if (outcome.forbidden) {
        co_return refusal(403, "the target " + plan.target.host + " resolves to " +
                                   outcome.address.to_string() + ", outside the allow-list");
    }
    context.counters.probes[static_cast<int>(outcome.report.outcome)].fetch_add(1);
    co_return text_response(200, probe_page(outcome.report), exposition_content_type);
}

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
        response reply;
        bool keep_alive = false;
        if (!error) {
            reply = co_await answer(parser.get(), context);
            keep_alive = parser.get().keep_alive();
        } else if (is_http_fault(error)) {
            reply = error == http::error::header_limit
                        ? refusal(431, "the request's header is larger than " +
                                           std::to_string(max_request_header_bytes) + " bytes")
                        : refusal(400, "the request is not HTTP/1.1 the exporter can read");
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
        std::fprintf(stderr, "status-query-exporter: a connection failed: %s\n", fault.what());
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

exporter_state exporter_counters::snapshot(std::uint64_t max_in_flight) const {
    exporter_state state;
    for (int i = 0; i < status_outcome_count; ++i) {
        state.probes[i] = probes[i].load();
    }
    for (std::size_t i = 0; i < answered_code_count; ++i) {
        state.answers[i] = answers[i].load();
    }
    state.in_flight = in_flight.load();
    state.max_in_flight = max_in_flight;
    return state;
}

void exporter_counters::count_answer(unsigned status) {
    for (std::size_t i = 0; i < answered_code_count; ++i) {
        if (answered_codes[i] == status) {
            answers[i].fetch_add(1);
        }
    }
}

http_server::http_server(const std::vector<std::unique_ptr<asio::io_context>>& contexts,
                         const exporter_options& options, lookup_pool& lookups)
    : contexts_(contexts), options_(options), lookups_(lookups) {}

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
        error = "cannot listen on " + shown + ": " + fault.message();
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
    const session_context context{options_, lookups_, counters_};
    for (const auto& acceptor : acceptors_) {
        asio::co_spawn(acceptor->get_executor(),
                       accept_connections(contexts_, *acceptor, context, connection_limit()),
                       asio::detached);
    }
}
