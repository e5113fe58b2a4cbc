// The request handler, one a thread: the page router. The plan decides what
// a request gets, the allow-list included; the handler then applies the web
// configuration's rate limit and passwords, and routes the request to its
// page. A probe takes a place among the probes in flight (503 when there is
// none), then goes down to the probe room once, which looks the name up and
// probes, and the handler builds the page from the result. Nothing below
// sees the request, the allow-list or the plan.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "exporter/config/servers_source.h"
#include "exporter/config/web_settings.h"
#include "exporter/core/asio.h"
#include "exporter/core/exposition.h"
#include "exporter/core/flags.h"
#include "exporter/core/request_plan.h"
#include "exporter/probe/probe.h"
#include "exporter/probe/probe_control.h"
#include "exporter/probe/probe_hub.h"
#include "exporter/probe/server_board.h"
#include "exporter/web/counters.h"
#include "exporter/web/password_checker.h"
#include "exporter/web/rate_limiter.h"
#include "exporter/web/responses.h"

// What every thread's handler shares with the others and with main.
struct shared_services {
    web_settings_source* web = nullptr;  // null: no --web.config.file
    password_checker* passwords = nullptr;
    servers_source* servers = nullptr;  // null: no --servers.file
    rate_limiter limiter;
    probe_hub* hub = nullptr;
    server_board* board = nullptr;  // null: no --servers.file
    // The servers' page's refreshes: one walk over the list at a time, while
    // the page is looked at.
    std::atomic<bool> refreshing{false};
    std::atomic<std::chrono::steady_clock::rep> page_seen{0};
    // What SIGHUP and /-/reload do: read the files again. Returns false with
    // the reason when one could not be read (its settings before stay).
    std::function<bool(std::string& error)> reload;
    // How each file read again last went, for /metrics.
    std::function<std::vector<config_state>()> configs;
};

class request_handler {
  public:
    request_handler(boost::asio::io_context& io, const exporter_options& options,
                    exporter_counters& counters, const connection_table& connections,
                    shared_services& services);

    // The io_context this handler, its connections and their probes run on.
    boost::asio::io_context& context() {
        return io_;
    }

    // The plan for a request whose header has been read, with no I/O.
    // `has_body`: the header announces a body (a length above 0, or chunks).
    request_plan plan(const boost::beast::http::request_header<>& header, bool has_body) const;

    // The answer the plan calls for, on this handler's io_context, to a
    // request from `client`.
    boost::asio::awaitable<http_response> answer(const request_plan& plan, probe_control& control,
                                                 const boost::asio::ip::address& client);

  private:
    // The web configuration's refusal, if any; called only with one.
    boost::asio::awaitable<std::optional<http_response>> refuse_by_web_config(
        const request_plan& plan, const boost::asio::ip::address& client);
    boost::asio::awaitable<http_response> probe(const request_plan& plan, probe_control& control);
    // Tells the servers' board what a probe of a listed target came to.
    void tell_board(const probe_target& target, const probe_answer& got);
    http_response reload();
    http_response metrics();
    http_response sd();
    boost::asio::awaitable<http_response> index();
    // Probes the listed servers whose results are old, a share of the
    // probes in flight at most, while the servers' page is looked at.
    // cppcheck-suppress unusedPrivateFunction
    boost::asio::awaitable<void> refresh_listed();
    struct refresh_slots;
    // cppcheck-suppress unusedPrivateFunction
    boost::asio::awaitable<void> refresh_one(probe_target target, refresh_slots& slots);

    boost::asio::io_context& io_;
    const exporter_options& options_;
    exporter_counters& counters_;
    const connection_table& connections_;
    shared_services& services_;
    target_probe probe_;
};
