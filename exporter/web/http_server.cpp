// The listeners: every --web.listen-address opened (or the sockets systemd
// passes), and each accepted connection dealt to the next thread in turn.
#include "exporter/web/http_server.h"

#include <algorithm>
#include <chrono>
#include <iterator>

#include "exporter/base/descriptors.h"
#include "exporter/base/socket_error_text.h"
#include "exporter/web/connection.h"
#include "exporter/web/system_sockets.h"

namespace asio = boost::asio;
using asio::ip::tcp;

namespace {

// Each connection goes to the next thread's context in turn, with the
// handler of that context; it and its probes stay there.
asio::awaitable<void> accept_connections(tcp::acceptor& acceptor,
                                         std::vector<session_context> contexts) {
    // Counted per listener: with three contexts the connections go to 0, 1, 2, then 0 again. A
    // failed accept uses up a turn too, as the count moves before the outcome is known.
    std::size_t next = 0;
    while (acceptor.is_open()) {
        boost::system::error_code error;
        const session_context& context = contexts[next++ % contexts.size()];
        // The loop runs on the acceptor's own context, but the socket is made on the chosen one.
        // Its executor below is therefore that thread's, and the connection starts there.
        tcp::socket socket = co_await acceptor.async_accept(
            context.handler.context(), asio::redirect_error(asio::use_awaitable, error));
        if (error) {
            if (out_of_descriptors(error)) {
                note_out_of_descriptors(descriptor_use::connection);
            }
            // Out of descriptors, say: wait rather than spin, and take the
            // connection once one is free.
            asio::steady_timer pause(acceptor.get_executor(), std::chrono::milliseconds(100));
            // Only this listener pauses; the thread's other work goes on. The wait's own result is
            // dropped, and the loop condition decides whether to accept again.
            co_await pause.async_wait(asio::redirect_error(asio::use_awaitable, error));
            continue;
        }
        // Taken before the call below, since the order in which arguments are evaluated is not
        // fixed and the socket is moved in one of them.
        const asio::any_io_executor executor = socket.get_executor();
        asio::co_spawn(executor, connection_task(std::move(socket), context), asio::detached);
    }
}

// Opens, binds and listens on one endpoint; on false, `error` holds the step that failed.
bool open_acceptor(tcp::acceptor& acceptor, const tcp::endpoint& endpoint, bool dual_stack,
                   boost::system::error_code& error) {
    acceptor.open(endpoint.protocol(), error);
    if (error) {
        return false;
    }
    // Has to come before bind to have an effect. A failure here does not stop the opening: the
    // next call overwrites `error`.
    let_restart_take_port(acceptor, error);
    if (endpoint.address().is_v6()) {
        // Without dual_stack a failure is final, as an IPv6 socket that also took IPv4 could clash
        // with an IPv4 listener on the same port.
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
        // Closed so that the caller can try the same acceptor again with another protocol; opening
        // one that is still open fails.
        acceptor.close();
        return false;
    }
    return true;
}

}  // namespace
http_server::http_server(const std::vector<std::unique_ptr<asio::io_context>>& contexts,
                         const exporter_options& options, shared_services& services)
    : contexts_(contexts),
      options_(options),
      services_(services),
      connections_(options.max_connections, room_patience) {
    // Handler i belongs to context i. Each keeps references to the counters and connection table
    // of this server, which are declared before handlers_ and so exist by now.
    std::transform(contexts_.begin(), contexts_.end(), std::back_inserter(handlers_),
                   [this](const auto& io) {
                       return std::make_unique<request_handler>(*io, options_, counters_,
                                                                connections_, services_);
                   });
}

std::uint64_t http_server::descriptors_beside_probes(const exporter_options& options,
                                                     std::size_t threads) {
    return options.max_connections + overflow_limit + threads * name_resolver::kept_descriptors;
}

bool http_server::open(std::string& error) {
    if (options_.systemd_socket) {
        return take_systemd_sockets(*contexts_.front(), acceptors_, error);
    }
    for (const listen_address& listen : options_.listen) {
        // For messages only: host ::1 with port 80 gives [::1]:80, and an empty host gives :80.
        const std::string shown =
            (listen.host.find(':') != std::string::npos ? "[" + listen.host + "]" : listen.host) +
            ":" + std::to_string(listen.port);
        boost::system::error_code fault;
        if (listen.host.empty()) {
            // Every address: one IPv6 socket that takes IPv4 too, or an IPv4
            // one where the machine has no IPv6.
            auto acceptor = std::make_unique<tcp::acceptor>(*contexts_.front());
            // IPv4 is tried only when IPv6 fails, and `fault` then tells of the IPv4 attempt.
            if (open_acceptor(*acceptor, tcp::endpoint(tcp::v6(), listen.port), true, fault) ||
                open_acceptor(*acceptor, tcp::endpoint(tcp::v4(), listen.port), false, fault)) {
                acceptors_.push_back(std::move(acceptor));
                continue;
            }
        } else {
            tcp::resolver resolver(*contexts_.front());
            const auto found = resolver.resolve(listen.host, std::to_string(listen.port),
                                                tcp::resolver::passive, fault);
            // A name with several addresses gets a listener for each. The first that fails ends
            // the loop with `fault` set, even if others opened.
            for (const auto& entry : found) {
                auto acceptor = std::make_unique<tcp::acceptor>(*contexts_.front());
                if (!open_acceptor(*acceptor, entry.endpoint(), false, fault)) {
                    break;
                }
                acceptors_.push_back(std::move(acceptor));
            }
            // A lookup that finds no address counts as a failure too.
            if (!fault && !found.empty()) {
                continue;
            }
        }
        error = "cannot listen on " + shown + ": " + socket_error_text(fault);
        // Also closes the listeners opened for earlier addresses, so it is all or none.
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
    std::vector<session_context> contexts;
    for (const auto& handler : handlers_) {
        // Fractions are kept: 2.5 becomes 2500 ms in the clock's own ticks.
        const auto header_limit = std::chrono::duration_cast<std::chrono::steady_clock::duration>(
            std::chrono::duration<double>(options_.header_timeout_seconds));
        contexts.push_back(
            {header_limit, *handler, counters_, connections_, overflowing_, services_, {}, {}});
    }
    for (const auto& acceptor : acceptors_) {
        // Each listener gets its own copy of the list, but its coroutine refers to the acceptor,
        // which must outlive it. Accepting begins once the first context runs.
        asio::co_spawn(acceptor->get_executor(), accept_connections(*acceptor, contexts),
                       asio::detached);
    }
}
