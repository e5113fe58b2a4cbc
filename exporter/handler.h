// The request handler: the plan decides what a request gets; the handler
// then applies the web configuration's rate limit and passwords, and for a
// probe takes a place among the probes in flight, looks a name up, and only
// then hands the hub and the prober an endpoint and the deadline. The prober
// never sees the request, the allow-list or the plan.
// One handler a thread, each with its own name resolver.
#pragma once

#include <utility>  // Boost 1.74's Asio headers use std::exchange without it

#include <atomic>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/string_body.hpp>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "exporter/core/flags.h"
#include "exporter/core/request_plan.h"
#include "exporter/core/token_bucket.h"
#include "exporter/counters.h"
#include "exporter/name_resolver.h"
#include "exporter/password_checker.h"
#include "exporter/probe_hub.h"
#include "exporter/request_control.h"
#include "exporter/server_board.h"
#include "exporter/servers_source.h"
#include "exporter/web_settings.h"

using http_response = boost::beast::http::response<boost::beast::http::string_body>;

// A refusal's answer: `status` with its one-line reason as a plain-text body.
// `allow` fills the Allow field of a 405.
http_response refusal_response(unsigned status, const std::string& reason,
                               const std::string& allow = {});

// The web configuration's rate limit, shared by every thread: rebuilt when
// the settings it came from are replaced. A request that passed the
// password check (or met none) takes from the bucket they all share; any
// other from its client's own, so a stranger cannot spend a scraper's.
class rate_limiter {
  public:
    // Whether a request now may go on: from the shared bucket when `client`
    // is null, else from that client's (client_of) own.
    bool admit(const void* settings, double interval_seconds, unsigned burst,
               const std::string* client);

    // Whether `client`'s own bucket has a token now, taking none: one that
    // has none is not worth a password check.
    bool client_may_try(const void* settings, double interval_seconds, unsigned burst,
                        const std::string& client);

  private:
    // The buckets for `settings`, new when they are not those of before.
    void renew(const void* settings, double interval_seconds, unsigned burst);

    std::mutex mutex_;
    const void* from_ = nullptr;
    std::optional<token_bucket> shared_;
    std::optional<client_buckets> clients_;
};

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

    // The answer the plan calls for, on this handler's io_context.
    boost::asio::awaitable<http_response> answer(const request_plan& plan,
                                                 request_control& control);

    // What a probe of one target came to: a refusal (403, 503), or a result
    // and where it came from.
    struct probe_answer {
        unsigned refusal_status = 0;
        std::string refusal;
        probe_result result;
        probe_hub::source from = probe_hub::source::own;
        std::optional<double> lookup_seconds;
        std::string server;  // ADDRESS:PORT the query went to, once known
    };

  private:
    boost::asio::awaitable<std::optional<http_response>> refuse_by_web_config(
        const request_plan& plan, const request_control& control);
    boost::asio::awaitable<http_response> probe(const request_plan& plan, request_control& control);
    // The one road of a probe: a young kept result, else a place among the
    // probes in flight, the lookup, and the probe (a shared one, or one of
    // this request's own), ending by the control's deadline. `trace`, when
    // given, takes the steps for a debug page.
    boost::asio::awaitable<probe_answer> probe_for(const probe_target& target,
                                                   request_control& control,
                                                   class probe_log* trace);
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
    name_resolver resolver_;
};
