// The session loop over a plain or a TLS stream, the TLS handshake, the
// hang-up watch and the overflow answer.
#include "exporter/web/connection.h"

#include <memory>
#include <string>

#include "exporter/base/logger.h"
#include "exporter/core/address_text.h"
#include "exporter/core/request_plan.h"
#include "exporter/web/hangup.h"
#include "exporter/web/system_sockets.h"

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using asio::ip::tcp;

namespace {

// Between requests on a kept-alive connection: longer than the minute
// between scrapes, for a scraper that keeps its connection.
constexpr std::chrono::seconds idle_limit{300};
// A client that reads its answer slower than this is dropped.
constexpr std::chrono::seconds write_limit{30};

bool is_http_fault(const boost::system::error_code& error) {
    return error.category() == http::make_error_code(http::error::bad_method).category() &&
           error != http::error::end_of_stream;
}

http_response read_fault_response(const boost::system::error_code& error) {
    if (error == http::error::header_limit) {
        return refusal_response(431, "the request's header is larger than " +
                                         std::to_string(max_request_header_bytes) + " bytes");
    }
    if (error == http::error::body_limit) {
        return refusal_response(413, "the request's body is larger than " +
                                         std::to_string(max_request_body_bytes) + " bytes");
    }
    return refusal_response(400, "the request is not HTTP/1.1 the exporter can read");
}

// The lowest layer of a stream, plain or TLS: where the timeouts are set and
// the socket is.
template <class Stream>
beast::tcp_stream& tcp_of(Stream& stream) {
    return beast::get_lowest_layer(stream);
}

// Adds the web configuration's headers to an answer.
void decorate(http_response& reply, const session_context& context) {
    if (context.services.web != nullptr) {
        for (const auto& [name, value] : context.services.web->current()->config.headers) {
            reply.set(name, value);
        }
    }
}

// The header GET would get, Content-Length included, and no body.
template <class Stream>
asio::awaitable<std::size_t> write_bare(Stream& stream, http_response& reply,
                                        boost::system::error_code& error) {
    http::response<http::empty_body> bare(std::move(reply.base()));
    co_return co_await http::async_write(stream, bare,
                                         asio::redirect_error(asio::use_awaitable, error));
}

// Writes `reply`, with its body unless the request was HEAD. Not itself a
// coroutine, so an answer costs no frame of its own.
template <class Stream>
asio::awaitable<std::size_t> write_answer(Stream& stream, http_response& reply, bool head,
                                          boost::system::error_code& error) {
    reply.prepare_payload();
    tcp_of(stream).expires_after(write_limit);
    if (head) {
        return write_bare(stream, reply, error);
    }
    return http::async_write(stream, reply, asio::redirect_error(asio::use_awaitable, error));
}

// The first line of a refusal's body: its reason.
std::string reason_of(const http_response& reply) {
    const std::string& body = reply.body();
    return body.substr(0, body.find('\n'));
}

// One connection: requests one after another, until the client closes it,
// asks for the end, stays idle or slow too long, sends what is not HTTP, or
// its place is taken for a newcomer at the cap.
template <class Stream>
asio::awaitable<void> serve_connection(Stream& stream, session_context context,
                                       const connection_table::handle& place,
                                       hangup_watch& hangup) {
    beast::flat_buffer buffer;
    // The first request's header limit runs from the connection's accept,
    // its TLS handshake included; each later one's from its first byte.
    bool first = true;
    while (true) {
        context.connections.waiting(place);
        boost::system::error_code error;
        if (!first && buffer.size() == 0) {
            tcp_of(stream).expires_after(idle_limit);
            const std::size_t got = co_await stream.async_read_some(
                buffer.prepare(512), asio::redirect_error(asio::use_awaitable, error));
            buffer.commit(got);
            if (error) {
                break;  // closed, reset or idle
            }
        }
        http::request_parser<http::string_body> parser;
        parser.header_limit(max_request_header_bytes);
        parser.body_limit(max_request_body_bytes);
        if (!first) {
            tcp_of(stream).expires_after(context.header_limit);
        }
        first = false;
        co_await http::async_read_header(stream, buffer, parser,
                                         asio::redirect_error(asio::use_awaitable, error));
        http_response reply;
        request_plan plan;
        if (error && !is_http_fault(error)) {
            break;  // closed, reset or too slow
        }
        if (error) {
            reply = read_fault_response(error);
            plan.close = true;
        } else {
            if (!context.connections.busy(place)) {
                break;  // its place went to a newcomer
            }
            const bool has_body = parser.chunked() || parser.content_length().value_or(0) > 0;
            plan = context.handler.plan(parser.get(), has_body);
            if (!plan.close && !parser.is_done()) {
                co_await http::async_read(stream, buffer, parser,
                                          asio::redirect_error(asio::use_awaitable, error));
                if (error && !is_http_fault(error)) {
                    break;
                }
            }
            if (error) {
                reply = read_fault_response(error);
                plan.close = true;
            } else {
                auto control = std::make_shared<probe_control>(stream.get_executor());
                // Set again by the handler for a probe; the read's limit is over.
                tcp_of(stream).expires_never();
                if (plan.kind == page_kind::probe) {
                    hangup.start(tcp_of(stream).socket(), control);
                }
                reply = co_await context.handler.answer(plan, *control, context.peer);
                if (plan.kind == page_kind::probe) {
                    hangup.stop();
                }
                if (control->client_gone) {
                    break;
                }
            }
        }
        context.counters.count_answer(reply.result_int());
        if (reply.result_int() >= 400 && logs(log_level::debug)) {
            const auto& request = parser.get();
            log(log_level::debug, "refused a request",
                {{"method",
                  std::string_view(request.method_string().data(), request.method_string().size())},
                 {"target", std::string_view(request.target().data(), request.target().size())},
                 {"status", std::to_string(reply.result_int())},
                 {"reason", reason_of(reply)},
                 {"client", context.client}});
        }
        const bool keep_alive = !plan.close && parser.is_header_done() && parser.get().keep_alive();
        reply.keep_alive(keep_alive);
        decorate(reply, context);
        context.connections.waiting(place);
        co_await write_answer(stream, reply, plan.head, error);
        if (error || !keep_alive) {
            break;
        }
    }
}

// A newcomer past the cap, when no connection can make room: 503 with its
// reason at once, then the end of the connection. What the client sends is
// read and dropped for a moment first, so that the close does not reset the
// connection before the answer is read.
asio::awaitable<void> answer_overflow(beast::tcp_stream& stream, session_context context) {
    if (context.overflowing.fetch_add(1) >= overflow_limit) {
        context.overflowing.fetch_sub(1);
        co_return;  // past every bound: the system's descriptors come first
    }
    http_response reply = refusal_response(503, "too many connections: the limit is " +
                                                    std::to_string(context.connections.limit()) +
                                                    ", and none is idle");
    reply.keep_alive(false);
    decorate(reply, context);
    boost::system::error_code error;
    co_await write_answer(stream, reply, false, error);
    context.counters.count_answer(503);
    stream.socket().shutdown(tcp::socket::shutdown_send, error);
    stream.expires_after(std::chrono::seconds(2));
    char drained[512];
    while (!error) {
        (void)co_await stream.async_read_some(asio::buffer(drained),
                                              asio::redirect_error(asio::use_awaitable, error));
    }
    context.overflowing.fetch_sub(1);
}

// The TLS handshake, within the limit that runs from the accept, and the
// client's names when the settings allow only some. A connection to the TLS
// port that begins otherwise than a TLS handshake does is a client speaking
// plain HTTP: told so, in plain HTTP, and closed.
asio::awaitable<bool> shake_hands(beast::ssl_stream<beast::tcp_stream>& stream,
                                  beast::flat_buffer& hello, const web_settings& settings,
                                  session_context& context) {
    boost::system::error_code error;
    const std::size_t used =
        co_await stream.async_handshake(asio::ssl::stream_base::server, hello.data(),
                                        asio::redirect_error(asio::use_awaitable, error));
    hello.consume(used);
    if (error) {
        if (logs(log_level::debug)) {
            log(log_level::debug, "a TLS handshake failed",
                {{"client", context.client}, {"error", error.message()}});
        }
        co_return false;
    }
    const std::vector<std::string>& allowed = settings.config.tls.client_allowed_sans;
    if (!allowed.empty() && !peer_has_allowed_name(stream.native_handle(), allowed)) {
        log(log_level::debug, "a client certificate has no allowed name",
            {{"client", context.client}});
        co_return false;
    }
    co_return true;
}

// Serves a connection on `stream` and ends it; `close` is where the table
// finds the socket to close for a newcomer.
template <class Stream>
asio::awaitable<void> serve_and_end(Stream& stream, session_context& context,
                                    const connection_table::handle& place, hangup_watch& hangup) {
    try {
        co_await serve_connection(stream, context, place, hangup);
    } catch (const std::exception& fault) {
        log(log_level::error, "a connection failed",
            {{"client", context.client}, {"error", fault.what()}});
    }
}

}  // namespace

// Owns the connection's stream and its place for as long as it is served.
asio::awaitable<void> connection_task(tcp::socket socket, session_context context) {
    // Before the streams, so that it outlives the socket.
    hangup_watch hangup;
    boost::system::error_code ignored;
    // An answer goes out as soon as it is written, not after the client's
    // delayed acknowledgement of what came before it (a TLS session ticket).
    socket.set_option(tcp::no_delay(true), ignored);
    const tcp::endpoint peer = socket.remote_endpoint(ignored);
    const std::string client = shown_endpoint(peer);
    context.client = client;
    context.peer = peer.address();
    beast::tcp_stream plain(std::move(socket));
    plain.expires_after(context.header_limit);
    // Where the socket is now; it moves inside the TLS stream when there is one.
    tcp::socket* current = &plain.socket();
    const connection_table::handle place =
        context.connections.admit(plain.get_executor(), [&current] {
            boost::system::error_code not_needed;
            if (current != nullptr) {
                current->close(not_needed);
            }
        });
    const std::shared_ptr<const web_settings> settings =
        context.services.web != nullptr ? context.services.web->current() : nullptr;
    if (settings && settings->tls) {
        if (!place) {
            // Past the cap on a TLS port: closed, since a plain answer would
            // read as a broken handshake and a TLS one costs a handshake.
            co_return;
        }
        beast::flat_buffer hello;
        const bool is_tls = co_await beast::async_detect_ssl(
            plain, hello, asio::redirect_error(asio::use_awaitable, ignored));
        if (!ignored && !is_tls) {
            http_response reply = refusal_response(
                400, "this port serves HTTPS: ask for https:// rather than http://");
            reply.keep_alive(false);
            co_await write_answer(plain, reply, false, ignored);
            context.counters.count_answer(400);
        } else if (!ignored) {
            beast::ssl_stream<beast::tcp_stream> secure(std::move(plain), *settings->tls);
            current = &tcp_of(secure).socket();
            if (co_await shake_hands(secure, hello, *settings, context)) {
                co_await serve_and_end(secure, context, place, hangup);
                tcp_of(secure).expires_after(std::chrono::seconds(1));
                co_await secure.async_shutdown(asio::redirect_error(asio::use_awaitable, ignored));
            }
            current = nullptr;  // the TLS stream, and its socket, are gone
        }
        context.connections.leave(place);
        co_return;
    }
    if (!place) {
        co_await answer_overflow(plain, context);
        co_return;
    }
    co_await serve_and_end(plain, context, place, hangup);
    plain.socket().shutdown(tcp::socket::shutdown_send, ignored);
    context.connections.leave(place);
}
