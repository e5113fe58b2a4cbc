// A load generator for status-query-exporter: CONNECTIONS keep-alive HTTP
// connections on loopback, each sending GET PATH one after another until
// REQUESTS have been sent in all or SECONDS have passed. Prints one line:
//   requests=N ok=N failed=N answered=N status_503=N seconds=S rate=R
//   p50_ms=X p99_ms=Y max_ms=Z
// "ok" counts 200 answers whose body holds EXPECT, "answered" every HTTP
// answer, "failed" the rest and every request left without an answer. PATH
// may be a list separated by commas: connection i takes the i-th path,
// round robin. IDLE_CONNECTIONS=N in the environment opens N more
// connections first, which send nothing and are held to the end.
// TLS_CA=FILE speaks HTTPS, the exporter's certificate checked against FILE,
// and AUTHORIZATION=VALUE sends that Authorization field with each request.
//
//   exporter-load HOST PORT PATH CONNECTIONS REQUESTS SECONDS EXPECT [HEADER-VALUE]
// HEADER-VALUE, when given, goes in X-Prometheus-Scrape-Timeout-Seconds.
// SILENT_PORT in PATH becomes the port of a UDP socket on 127.0.0.1 that this
// program binds and never reads: a server that is there and never answers.
// DISTINCT in PATH becomes another loopback address for each request
// (127.1.0.0 on, DISTINCT_TARGETS of them in turn, default 1,000,000), so
// that every request is a target of its own; DISTINCT_NAME becomes the same
// address with dashes for dots (127-1-0-5), a name's first label, which the
// stand-in name server answers with that address. FRESH_CONNECTIONS=1 sends each
// request on a connection of its own (a TLS handshake each, over TLS), its
// time counted from the connect.

#include <sys/resource.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "exporter/core/asio.h"

namespace asio = boost::asio;
namespace http = boost::beast::http;
using asio::ip::tcp;
using std::chrono::steady_clock;

namespace {

struct load {
    tcp::endpoint exporter;
    std::vector<std::string> paths;
    std::string expect;
    std::string timeout_header;
    std::string authorization;
    asio::ssl::context* tls = nullptr;  // null: plain HTTP
    bool fresh_connections = false;
    long distinct_targets = 1000000;
    std::atomic<long> next_target{0};
    long requests = 0;
    steady_clock::time_point deadline;
    std::atomic<long> started{0};
    std::atomic<long> ok{0};
    std::atomic<long> failed{0};
    std::atomic<long> answered{0};
    std::atomic<long> unavailable{0};
    std::mutex mutex;
    std::vector<double> latencies_ms;
};

// `path` with DISTINCT_NAME or DISTINCT, when it has one, as the next
// target's address: its numbers joined by dashes for a name, by dots else.
std::string next_path(load& work, const std::string& path) {
    const std::string_view name_mark = "DISTINCT_NAME";
    const std::size_t mark = path.find("DISTINCT");
    if (mark == std::string::npos) {
        return path;
    }
    const bool name = path.compare(mark, name_mark.size(), name_mark) == 0;
    const char joint = name ? '-' : '.';
    const long n = work.next_target.fetch_add(1) % work.distinct_targets;
    const std::string address = "127" + std::string(1, joint) + std::to_string(1 + n / 65536) +
                                joint + std::to_string(n / 256 % 256) + joint +
                                std::to_string(n % 256);
    std::string made = path;
    made.replace(mark, name ? name_mark.size() : 8, address);
    return made;
}

// Sends the requests one after another on `stream`, connected; one alone
// with `once`. `opened` is when the connection began.
template <class Stream>
asio::awaitable<void> requests(load& work, const std::string& path, Stream& stream,
                               bool once = false,
                               steady_clock::time_point opened = steady_clock::time_point{}) {
    boost::system::error_code error;
    boost::beast::flat_buffer buffer;
    std::vector<double> mine;
    while ((once ||
            (steady_clock::now() < work.deadline && work.started.fetch_add(1) < work.requests))) {
        http::request<http::empty_body> request(http::verb::get, next_path(work, path), 11);
        request.set(http::field::host, "127.0.0.1");
        if (!work.timeout_header.empty()) {
            request.set("X-Prometheus-Scrape-Timeout-Seconds", work.timeout_header);
        }
        if (!work.authorization.empty()) {
            request.set(http::field::authorization, work.authorization);
        }
        const steady_clock::time_point sent = once ? opened : steady_clock::now();
        co_await http::async_write(stream, request,
                                   asio::redirect_error(asio::use_awaitable, error));
        http::response<http::string_body> response;
        if (!error) {
            co_await http::async_read(stream, buffer, response,
                                      asio::redirect_error(asio::use_awaitable, error));
        }
        mine.push_back(
            std::chrono::duration<double, std::milli>(steady_clock::now() - sent).count());
        if (!error) {
            work.answered.fetch_add(1);
            if (response.result_int() == 503) {
                work.unavailable.fetch_add(1);
            }
        }
        if (!error && response.result_int() == 200 &&
            response.body().find(work.expect) != std::string::npos) {
            work.ok.fetch_add(1);
        } else {
            work.failed.fetch_add(1);
        }
        if (error || once) {
            break;
        }
    }
    std::lock_guard<std::mutex> lock(work.mutex);
    work.latencies_ms.insert(work.latencies_ms.end(), mine.begin(), mine.end());
}

// One connection's requests: all of them, or with `once` the next one.
asio::awaitable<void> connection(load& work, const std::string& path, bool once = false) {
    const auto executor = co_await asio::this_coro::executor;
    const steady_clock::time_point opened = steady_clock::now();
    tcp::socket socket(executor);
    boost::system::error_code error;
    co_await socket.async_connect(work.exporter, asio::redirect_error(asio::use_awaitable, error));
    if (error) {
        work.failed.fetch_add(1);
        co_return;
    }
    if (work.tls == nullptr) {
        co_await requests(work, path, socket, once, opened);
        co_return;
    }
    asio::ssl::stream<tcp::socket> secure(std::move(socket), *work.tls);
    co_await secure.async_handshake(asio::ssl::stream_base::client,
                                    asio::redirect_error(asio::use_awaitable, error));
    if (error) {
        work.failed.fetch_add(1);
        co_return;
    }
    co_await requests(work, path, secure, once, opened);
}

// A connection for each request, one after another.
asio::awaitable<void> fresh_connections(load& work, const std::string& path) {
    while (steady_clock::now() < work.deadline && work.started.fetch_add(1) < work.requests) {
        co_await connection(work, path, true);
    }
}

double percentile(std::vector<double>& sorted, double p) {
    if (sorted.empty()) {
        return 0;
    }
    const auto at = static_cast<std::size_t>(p * static_cast<double>(sorted.size() - 1) + 0.5);
    return sorted[std::min(at, sorted.size() - 1)];
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 8 || argc > 9) {
        std::fprintf(stderr,
                     "Usage: %s HOST PORT PATH CONNECTIONS REQUESTS SECONDS EXPECT [TIMEOUT]\n",
                     argv[0]);
        return 2;
    }
    rlimit files{};
    if (getrlimit(RLIMIT_NOFILE, &files) == 0) {
        files.rlim_cur = files.rlim_max;
        (void)setrlimit(RLIMIT_NOFILE, &files);
    }
    load work;
    std::optional<asio::ssl::context> tls;
    if (const char* ca = std::getenv("TLS_CA")) {
        tls.emplace(asio::ssl::context::tls_client);
        tls->load_verify_file(ca);
        tls->set_verify_mode(asio::ssl::verify_peer);
        work.tls = &*tls;
    }
    if (const char* authorization = std::getenv("AUTHORIZATION")) {
        work.authorization = authorization;
    }
    if (const char* fresh = std::getenv("FRESH_CONNECTIONS")) {
        work.fresh_connections = std::string(fresh) == "1";
    }
    if (const char* targets = std::getenv("DISTINCT_TARGETS")) {
        work.distinct_targets = std::max(1L, std::atol(targets));
    }
    work.exporter = tcp::endpoint(asio::ip::make_address(argv[1]),
                                  static_cast<unsigned short>(std::atoi(argv[2])));
    asio::io_context io;
    asio::ip::udp::socket silent(io,
                                 asio::ip::udp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    std::string paths = argv[3];
    const std::size_t mark = paths.find("SILENT_PORT");
    if (mark != std::string::npos) {
        paths.replace(mark, 11, std::to_string(silent.local_endpoint().port()));
    }
    for (std::size_t begin = 0; begin <= paths.size();) {
        const std::size_t comma = std::min(paths.find(',', begin), paths.size());
        work.paths.push_back(paths.substr(begin, comma - begin));
        begin = comma + 1;
    }
    const int connections = std::atoi(argv[4]);
    work.requests = std::atol(argv[5]);
    work.expect = argv[7];
    if (argc == 9) {
        work.timeout_header = argv[8];
    }
    // Connections that only sit there, like a crowd of idle scrapers.
    std::vector<tcp::socket> idle;
    const char* idle_count = std::getenv("IDLE_CONNECTIONS");
    for (long i = 0; idle_count != nullptr && i < std::atol(idle_count); ++i) {
        idle.emplace_back(io);
        boost::system::error_code error;
        idle.back().connect(work.exporter, error);
        if (error) {
            std::fprintf(stderr, "idle connection %ld: %s\n", i, error.message().c_str());
            return 1;
        }
    }

    const steady_clock::time_point began = steady_clock::now();
    work.deadline = began + std::chrono::duration_cast<steady_clock::duration>(
                                std::chrono::duration<double>(std::atof(argv[6])));

    for (int i = 0; i < connections; ++i) {
        const std::string& path = work.paths[static_cast<std::size_t>(i) % work.paths.size()];
        if (work.fresh_connections) {
            asio::co_spawn(io, fresh_connections(work, path), asio::detached);
        } else {
            asio::co_spawn(io, connection(work, path), asio::detached);
        }
    }
    std::vector<std::thread> threads;
    for (int i = 0; i < 3; ++i) {
        threads.emplace_back([&io] { io.run(); });
    }
    io.run();
    for (std::thread& thread : threads) {
        thread.join();
    }
    const double seconds = std::chrono::duration<double>(steady_clock::now() - began).count();
    std::sort(work.latencies_ms.begin(), work.latencies_ms.end());
    const long done = work.ok + work.failed;
    std::printf(
        "requests=%ld ok=%ld failed=%ld answered=%ld status_503=%ld seconds=%.3f rate=%.0f "
        "p50_ms=%.3f p99_ms=%.3f max_ms=%.3f\n",
        done, work.ok.load(), work.failed.load(), work.answered.load(), work.unavailable.load(),
        seconds, static_cast<double>(work.ok) / seconds, percentile(work.latencies_ms, 0.50),
        percentile(work.latencies_ms, 0.99),
        work.latencies_ms.empty() ? 0 : work.latencies_ms.back());
    return 0;
}
