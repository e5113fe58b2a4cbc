// status-query-exporter: serves /probe?target= for Prometheus, one status
// query a probe, many probes at once on a few threads.
#include <utility>  // Boost 1.74's Asio headers use std::exchange without it

#include <algorithm>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/signal_set.hpp>
#include <csignal>
#include <cstdio>
#include <functional>
#include <memory>
#include <thread>
#include <vector>

#ifndef _WIN32
#include <sys/resource.h>
#endif

#include "exporter/core/flags.h"
#include "exporter/http_server.h"
#include "exporter/logger.h"
#include "exporter/reloads.h"
#include "exporter/stop_hook.h"
#ifdef _WIN32
#include "exporter/windows_service.h"
#endif

namespace {

// Raises the soft open-file limit to `descriptors` and the process's own
// (standard streams, listeners, pollers), up to the hard limit, and says so
// when that is not enough.
void raise_open_file_limit(std::uint64_t descriptors) {
#ifndef _WIN32
    const rlim_t wanted = static_cast<rlim_t>(descriptors + 64);
    rlimit limit{};
    if (getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur >= wanted) {
        return;
    }
    const rlim_t reachable =
        limit.rlim_max == RLIM_INFINITY ? wanted : std::min(wanted, limit.rlim_max);
    // The warning names the limit the exporter gets, which is the old one
    // when setrlimit refuses.
    const rlim_t old_soft = limit.rlim_cur;
    limit.rlim_cur = reachable;
    if (setrlimit(RLIMIT_NOFILE, &limit) != 0) {
        limit.rlim_cur = old_soft;
    }
    if (limit.rlim_cur < wanted) {
        log(log_level::warn,
            "the open-file limit is below what the probes in flight and the connections need; "
            "raise it (LimitNOFILE=) or lower --probe.max-in-flight and --web.max-connections",
            {{"limit", std::to_string(limit.rlim_cur)}, {"needed", std::to_string(wanted)}});
    }
#else
    (void)descriptors;
#endif
}

// One line on standard error, before the log is set up. A line that cannot
// be written has nowhere else to go.
void say(const std::string& line) {
    (void)std::fprintf(stderr, "%s\n", line.c_str());
    (void)std::fflush(stderr);
}

std::string shown(const boost::asio::ip::tcp::endpoint& endpoint) {
    const std::string address = endpoint.address().to_string();
    return (endpoint.address().is_v6() ? "[" + address + "]" : address) + ":" +
           std::to_string(endpoint.port());
}

// What the flags ask that this build cannot give. Empty when nothing.
std::string beyond_this_build(const exporter_options& options) {
#ifdef _WIN32
    if (options.systemd_socket) {
        return "--web.systemd-socket is for Linux: Windows has no systemd";
    }
#endif
    (void)options;
    return {};
}

// Serves until SIGINT, SIGTERM or the hook's request. Returns the exit
// status: 0 after a clean stop, 1 when a listen address or the web
// configuration cannot be used.
int serve(const exporter_options& options, stop_hook& hook) {
    configure_log(options.log_level, options.log_format);
    log(log_level::info, "starting status-query-exporter", {{"version", STATUS_QUERY_VERSION}});
    const unsigned threads = runtime_threads(options, std::thread::hardware_concurrency());

    // One io_context a thread, each told it has one thread, so none of them
    // takes locks for others.
    std::vector<std::unique_ptr<boost::asio::io_context>> contexts;
    std::vector<boost::asio::executor_work_guard<boost::asio::io_context::executor_type>> busy;
    for (unsigned i = 0; i < threads; ++i) {
        contexts.push_back(std::make_unique<boost::asio::io_context>(1));
        busy.push_back(boost::asio::make_work_guard(*contexts.back()));
    }
    probe_hub hub;
    reloads files(options, hub);
    std::string error;
    if (!files.load(error)) {
        log(log_level::error, "cannot start", {{"error", error}});
        return 1;
    }
    shared_services services;
    files.share(services);
    http_server server(contexts, options, services);
    raise_open_file_limit(server.descriptors_needed());

    if (!server.open(error)) {
        log(log_level::error, "cannot listen", {{"error", error}});
        return 1;
    }
    for (const auto& endpoint : server.endpoints()) {
        log(log_level::info, "listening on", {{"address", shown(endpoint)}});
    }

    const auto stop_serving = [&contexts] {
        log(log_level::info, "stopping");
        for (const auto& io : contexts) {
            io->stop();
        }
    };
    boost::asio::signal_set stop(*contexts.front(), SIGINT, SIGTERM);
    stop.async_wait([&stop_serving](const boost::system::error_code&, int) { stop_serving(); });
    files.watch(*contexts.front());
    server.start();
    // Declared after the contexts, so it is let go before they are gone.
    const stop_hook::armed stoppable(hook, stop_serving);

    std::vector<std::thread> workers;
    for (unsigned i = 1; i < threads; ++i) {
        workers.emplace_back([&io = *contexts[i]] { io.run(); });
    }
    contexts.front()->run();
    for (std::thread& worker : workers) {
        worker.join();
    }
    return 0;
}

// The exporter's run from its command line to its exit status.
int run_exporter(int argc, char** argv, stop_hook& hook) {
    const command_line line = read_command_line(argc, argv);
    switch (line.kind) {
        case command_kind::help:
            return std::fputs(exporter_help_text().c_str(), stdout) >= 0 && std::fflush(stdout) == 0
                       ? 0
                       : 1;
        case command_kind::version:
            return std::printf("status-query-exporter %s\n", STATUS_QUERY_VERSION) > 0 &&
                           std::fflush(stdout) == 0
                       ? 0
                       : 1;
        case command_kind::refused:
            say("status-query-exporter: " + line.error + " (see --help)");
            return 2;
        case command_kind::run:
            break;
    }
    if (const std::string beyond = beyond_this_build(line.options); !beyond.empty()) {
        say("status-query-exporter: " + beyond);
        return 2;
    }
    try {
        return serve(line.options, hook);
    } catch (const std::exception& fault) {
        // Out of memory or threads while setting up: nothing is served yet.
        log(log_level::error, "cannot start", {{"error", fault.what()}});
        return 1;
    }
}

}  // namespace

int main(int argc, char** argv) {
#ifdef _WIN32
    if (started_by_service_manager()) {
        return run_as_windows_service(
            [argc, argv](stop_hook& hook) { return run_exporter(argc, argv, hook); });
    }
#else
    // Until the signal set below takes SIGHUP, it is ignored rather than
    // fatal; a write to a pipe whose reader is gone (standard error under a
    // supervisor that went away) fails instead of ending the process.
    (void)std::signal(SIGHUP, SIG_IGN);
    (void)std::signal(SIGPIPE, SIG_IGN);
#endif
    stop_hook never_requested;
    return run_exporter(argc, argv, never_requested);
}
