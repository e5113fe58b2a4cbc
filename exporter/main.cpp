// status-query-exporter: serves /probe?target= for Prometheus, one status
// query a probe, many probes at once on a few threads.

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <iterator>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "exporter/base/logger.h"
#include "exporter/config/reloads.h"
#include "exporter/core/address_text.h"
#include "exporter/core/asio.h"
#include "exporter/core/flags.h"
#include "exporter/probe/probe_hub.h"
#include "exporter/probe/server_board.h"
#include "exporter/process.h"
#include "exporter/stop_hook.h"
#include "exporter/web/http_server.h"
#include "exporter/web/password_checker.h"

namespace {

// Sizes --probe.max-in-flight, when not given, by the open-file limit, and
// says when the limit is below what the flags given need.
void fit_open_file_limit(exporter_options& options, std::size_t threads) {
    // The process's own: standard streams, listeners, pollers, files read.
    constexpr std::uint64_t own_files = 64;
    const std::uint64_t beside_probes =
        http_server::descriptors_beside_probes(options, threads) + own_files;
    if (options.max_in_flight == 0) {
        const std::optional<std::uint64_t> limit =
            raise_open_file_limit(most_in_flight_by_default + beside_probes);
        options.max_in_flight = static_cast<unsigned>(
            limit ? default_in_flight(*limit, beside_probes) : no_limit_in_flight_default);
        return;
    }
    const std::uint64_t wanted = options.max_in_flight + beside_probes;
    const std::optional<std::uint64_t> limit = raise_open_file_limit(wanted);
    if (limit && *limit < wanted) {
        log(log_level::warn,
            "the open-file limit is below what the probes in flight and the connections need; "
            "raise it (LimitNOFILE=) or lower --probe.max-in-flight and --web.max-connections",
            {{"limit", std::to_string(*limit)}, {"needed", std::to_string(wanted)}});
    }
}

// Serving stops this long after it is asked to at the latest, whatever a
// thread is busy with.
constexpr std::chrono::seconds stop_grace{5};

// One line on standard error, before the log is set up. A line that cannot
// be written has nowhere else to go.
void say(const std::string& line) {
    (void)std::fprintf(stderr, "%s%s\n", line_prefix(log_level::error), line.c_str());
    (void)std::fflush(stderr);
}

// --config.check: the files read as a start reads them, and nothing served,
// so that a reload (systemctl reload) can refuse a file before the exporter
// is told to read it.
int check_files(const exporter_options& options) {
    reloads files(options);
    std::string error;
    if (!files.load(error)) {
        say("status-query-exporter: " + error);
        return 1;
    }
    return 0;
}

// Serves until SIGINT, SIGTERM or the hook's request. Returns the exit
// status: 0 after a clean stop, 1 when a listen address or the web
// configuration cannot be used.
int serve(exporter_options options, stop_hook& hook) {
    configure_log(options.log_level, options.log_format);
    log(log_level::info, "starting status-query-exporter", {{"version", STATUS_QUERY_VERSION}});
    const unsigned threads = runtime_threads(options, std::thread::hardware_concurrency());
    fit_open_file_limit(options, threads);

    // One io_context a thread, each told it has one thread, so none of them
    // takes locks for others; and two of their own for the signals and the
    // files read again, which answer however busy the others are.
    std::vector<std::unique_ptr<boost::asio::io_context>> contexts;
    std::vector<boost::asio::executor_work_guard<boost::asio::io_context::executor_type>> busy;
    for (unsigned i = 0; i < threads; ++i) {
        contexts.push_back(std::make_unique<boost::asio::io_context>(1));
        busy.push_back(boost::asio::make_work_guard(*contexts.back()));
    }
    boost::asio::io_context signals(1);
    boost::asio::io_context rereading(1);
    const auto signals_busy = boost::asio::make_work_guard(signals);
    const auto rereading_busy = boost::asio::make_work_guard(rereading);

    probe_hub hub(std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                      std::chrono::duration<double>(options.probe_cache_seconds)),
                  options.cache_results);
    server_board board;
    reloads files(options, [&board](const server_list& servers) { board.list(servers); });
    std::string error;
    if (!files.load(error)) {
        log(log_level::error, "cannot start", {{"error", error}});
        return 1;
    }
    password_checker passwords;
    shared_services services;
    services.web = files.web();
    services.servers = files.servers();
    services.passwords = &passwords;
    services.hub = &hub;
    services.board = files.servers() != nullptr ? &board : nullptr;
    services.reload = [&files](std::string& why) { return files.reload(why); };
    services.configs = [&files] { return files.states(); };
    http_server server(contexts, options, services);
    if (!server.open(error)) {
        log(log_level::error, "cannot listen", {{"error", error}});
        return 1;
    }
    for (const auto& endpoint : server.endpoints()) {
        log(log_level::info, "listening on", {{"address", shown_endpoint(endpoint)}});
    }
    if (!route_prefix(options).empty() || !options.external_url.origin.empty()) {
        const std::string_view prefix = route_prefix(options);
        log(log_level::info, "serving the pages under a prefix",
            {{"route_prefix", prefix.empty() ? "/" : prefix},
             {"external_url", options.external_url.origin.empty() ? "none" : own_url(options)}});
    }

    const auto stop_serving = [&contexts, &signals, &rereading] {
        log(log_level::info, "stopping");
        for (const auto& io : contexts) {
            io->stop();
        }
        rereading.stop();
        signals.stop();
    };
    boost::asio::signal_set stop(signals, SIGINT, SIGTERM);
    stop.async_wait([&stop_serving](const boost::system::error_code&, int) { stop_serving(); });
    files.watch(rereading);
    const std::shared_ptr<void> asked_to_reload = on_reload_request(rereading, [&files] {
        std::string ignored;
        (void)files.reload(ignored);
    });
    server.start();
    // Declared after the contexts, so it is let go before they are gone.
    const stop_hook::armed stoppable(hook, stop_serving);

    std::mutex ending;
    std::condition_variable ended;
    std::size_t running = contexts.size() + 1;
    std::vector<std::thread> workers;
    workers.reserve(contexts.size() + 1);
    const auto run = [&](boost::asio::io_context& io) {
        io.run();
        const std::lock_guard<std::mutex> held(ending);
        --running;
        ended.notify_all();
    };
    std::transform(contexts.begin(), contexts.end(), std::back_inserter(workers),
                   [&run](const auto& io) { return std::thread([&run, &io] { run(*io); }); });
    workers.emplace_back([&run, &rereading] { run(rereading); });
    signals.run();
    {
        std::unique_lock<std::mutex> held(ending);
        if (!ended.wait_for(held, stop_grace, [&running] { return running == 0; })) {
            log(log_level::warn, "a thread was still busy when the stop's grace ran out",
                {{"grace_seconds", std::to_string(stop_grace.count())}});
            std::_Exit(0);
        }
    }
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
    if (const std::string beyond = refused_by_this_system(line.options); !beyond.empty()) {
        say("status-query-exporter: " + beyond);
        return 2;
    }
    try {
        return line.options.config_check ? check_files(line.options) : serve(line.options, hook);
    } catch (const std::exception& fault) {
        // Out of memory or threads while setting up: nothing is served yet.
        log(log_level::error, "cannot start", {{"error", fault.what()}});
        return 1;
    }
}

}  // namespace

int main(int argc, char** argv) {
    const auto run = [argc, argv](stop_hook& hook) { return run_exporter(argc, argv, hook); };
    if (const std::optional<int> status = run_under_service_manager(run)) {
        return *status;
    }
    prepare_process();
    stop_hook never_requested;
    return run(never_requested);
}
