// The plan of each request and the answer to it: the web configuration's
// rate limit and passwords first, then the plan's refusal or page, or a
// probe by the one road down: admission to the probes in flight, the lookup,
// the prober, the probe page.
#include "exporter/handler.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/http/field.hpp>
#include <boost/version.hpp>
#include <chrono>
#include <cstdio>
#include <optional>
#include <string_view>

#include "exporter/core/client_address.h"
#include "exporter/core/server_pages.h"
#include "exporter/logger.h"
#include "exporter/prober.h"
#include "exporter/process_metrics.h"

namespace asio = boost::asio;
namespace http = boost::beast::http;
using std::chrono::steady_clock;

namespace {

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

http_response text_response(unsigned status, std::string body, const char* content_type) {
    http_response reply(static_cast<http::status>(status), 11);
    reply.set(http::field::content_type, content_type);
    reply.body() = std::move(body);
    return reply;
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

std::string shown_endpoint(const asio::ip::udp::endpoint& endpoint) {
    const std::string address = endpoint.address().to_string();
    return (endpoint.address().is_v6() ? "[" + address + "]" : address) + ":" +
           std::to_string(endpoint.port());
}

std::string hex_of(std::string_view bytes) {
    std::string hex;
    char pair[4];
    for (const char c : bytes) {
        (void)std::snprintf(pair, sizeof pair, "%02x ", static_cast<unsigned char>(c));
        hex += pair;
    }
    if (!hex.empty()) {
        hex.pop_back();
    }
    return hex;
}

double seconds_since(steady_clock::time_point from) {
    return std::chrono::duration<double>(steady_clock::now() - from).count();
}

}  // namespace

// The probe's log for debug=true, in the lines the exporter's own log has.
class probe_log {
  public:
    explicit probe_log(bool kept) : kept_(kept) {}
    void add(log_level level, std::string_view message, std::initializer_list<log_field> fields) {
        if (kept_) {
            std::string line = log_line(log_format::logfmt, std::chrono::system_clock::now(), level,
                                        message, fields);
            line.pop_back();  // the page adds its own line feed
            lines_.push_back(std::move(line));
        }
    }
    const std::vector<std::string>& lines() const {
        return lines_;
    }

  private:
    bool kept_;
    std::vector<std::string> lines_;
};

http_response refusal_response(unsigned status, const std::string& reason,
                               const std::string& allow) {
    http_response refused = text_response(status, reason + "\n", "text/plain; charset=utf-8");
    if (status == 405) {
        refused.set(http::field::allow, allow.empty() ? served_methods : allow);
    }
    if (status == 401) {
        refused.set(http::field::www_authenticate,
                    "Basic realm=\"status-query-exporter\", charset=\"UTF-8\"");
    }
    // Busy now, not refused for good: worth asking again shortly.
    if (status == 429 || status == 503) {
        refused.set(http::field::retry_after, "1");
    }
    return refused;
}

void rate_limiter::renew(const void* settings, double interval_seconds, unsigned burst) {
    // The clients that may each hold a bucket at once, in a few megabytes.
    constexpr std::size_t most_clients = 16384;
    if (settings != from_ || !shared_) {
        from_ = settings;
        shared_.emplace(interval_seconds, burst);
        clients_.emplace(interval_seconds, burst, most_clients);
    }
}

bool rate_limiter::admit(const void* settings, double interval_seconds, unsigned burst,
                         const std::string* client) {
    const std::lock_guard<std::mutex> held(mutex_);
    renew(settings, interval_seconds, burst);
    const steady_clock::time_point now = steady_clock::now();
    return client == nullptr ? shared_->take(now) : clients_->take(*client, now);
}

bool rate_limiter::client_may_try(const void* settings, double interval_seconds, unsigned burst,
                                  const std::string& client) {
    const std::lock_guard<std::mutex> held(mutex_);
    renew(settings, interval_seconds, burst);
    return clients_->has_token(client, steady_clock::now());
}

request_handler::request_handler(asio::io_context& io, const exporter_options& options,
                                 exporter_counters& counters, const connection_table& connections,
                                 shared_services& services)
    : io_(io),
      options_(options),
      counters_(counters),
      connections_(connections),
      services_(services),
      resolver_(io, options.lookup_threads) {}

request_plan request_handler::plan(const http::request_header<>& header, bool has_body) const {
    return plan_request(head_of(header, has_body), options_);
}

asio::awaitable<std::optional<http_response>> request_handler::refuse_by_web_config(
    const request_plan& plan, const request_control& control) {
#if STATUS_QUERY_WEB_CONFIG
    if (services_.web == nullptr) {
        co_return std::nullopt;
    }
    const std::shared_ptr<const web_settings> settings = services_.web->current();
    const web_config& config = settings->config;
    const bool limited = config.rate_interval_seconds > 0;
    const auto too_many = [&config] {
        return refusal_response(429, "too many requests: the rate limit allows " +
                                         std::to_string(config.rate_burst) + " at once");
    };
    if (config.users.empty()) {
        if (limited && !services_.limiter.admit(settings.get(), config.rate_interval_seconds,
                                                config.rate_burst, nullptr)) {
            co_return too_many();
        }
        co_return std::nullopt;
    }
    const std::string client = client_of(control.client);
    std::string hash;
    if (plan.credentials) {
        for (const auto& [user, user_hash] : config.users) {
            if (user == plan.credentials->user) {
                hash = user_hash;
            }
        }
    }
    const std::optional<password_checker::verdict> recalled =
        plan.credentials
            ? services_.passwords->recall(plan.credentials->user, plan.credentials->password, hash)
            : std::nullopt;
    // A client whose own bucket is empty is not worth a check; a password
    // known to be right is let through whatever its neighbours at the same
    // address have spent.
    if (limited && recalled != password_checker::verdict::right &&
        !services_.limiter.client_may_try(settings.get(), config.rate_interval_seconds,
                                          config.rate_burst, client)) {
        co_return too_many();
    }
    password_checker::verdict verdict = recalled.value_or(password_checker::verdict::wrong);
    if (plan.credentials && !recalled) {
        // The request's own limit: a probe's, or the longest a probe may take.
        const std::chrono::milliseconds limit =
            plan.kind == page_kind::probe ? plan.limit : max_probe_limit;
        verdict =
            co_await services_.passwords->check(plan.credentials->user, plan.credentials->password,
                                                hash, client, steady_clock::now() + limit);
    }
    const bool passed = verdict == password_checker::verdict::right;
    if (limited && !services_.limiter.admit(settings.get(), config.rate_interval_seconds,
                                            config.rate_burst, passed ? nullptr : &client)) {
        co_return too_many();
    }
    switch (verdict) {
        case password_checker::verdict::right:
            co_return std::nullopt;
        case password_checker::verdict::not_checked:
            co_return refusal_response(
                503, "the password could not be checked in time: too many checks are waiting");
        case password_checker::verdict::wrong:
            break;
    }
    co_return refusal_response(401, plan.credentials
                                        ? "the user name or the password is wrong"
                                        : "this exporter asks for a user name and a password");
#else
    (void)plan;
    (void)control;
    co_return std::nullopt;
#endif
}

http_response request_handler::reload() {
    std::string error;
    if (!services_.reload || services_.reload(error)) {
        return text_response(200, "reloaded\n", "text/plain; charset=utf-8");
    }
    return refusal_response(500, "the reload failed, and the settings before it stay: " + error);
}

http_response request_handler::sd() {
#if STATUS_QUERY_WEB_CONFIG
    if (services_.servers != nullptr) {
        return text_response(200, sd_page(*services_.servers->current()), sd_content_type);
    }
#endif
    return refusal_response(404, "no servers file: start the exporter with --servers.file");
}

http_response request_handler::index() {
#if STATUS_QUERY_WEB_CONFIG
    if (services_.servers == nullptr) {
        return text_response(200, index_page, "text/html; charset=utf-8");
    }
    // A server is probed from here only when its result is older than
    // this, however often the page is loaded.
    const steady_clock::duration stale = std::max<steady_clock::duration>(
        std::chrono::seconds(30), std::chrono::duration_cast<steady_clock::duration>(
                                      std::chrono::duration<double>(options_.probe_cache_seconds)));
    std::vector<server_row> rows;
    for (const server_group& group : *services_.servers->current()) {
        for (const probe_target& target : group.targets) {
            server_row row;
            row.target = shown_target(target);
            row.labels = group.labels;
            const std::optional<probe_hub::result> kept =
                services_.hub->kept(row.target, steady_clock::duration::max());
            if (kept) {
                row.probed = true;
                row.outcome = kept->outcome;
                row.users = kept->users;
                row.max_users = kept->max_users;
                row.age_seconds =
                    std::chrono::duration<double>(steady_clock::now() - kept->ended).count();
            }
            if (!kept || steady_clock::now() - kept->ended >= stale) {
                asio::co_spawn(io_, refresh(target), asio::detached);
            }
            rows.push_back(std::move(row));
        }
    }
    return text_response(200, status_page(rows, 15, STATUS_QUERY_VERSION),
                         "text/html; charset=utf-8");
#else
    return text_response(200, index_page, "text/html; charset=utf-8");
#endif
}

#if STATUS_QUERY_WEB_CONFIG
asio::awaitable<void> request_handler::refresh(probe_target target) {
    request_plan planned;
    planned.kind = page_kind::probe;
    planned.target = std::move(target);
    planned.limit = max_probe_limit;
    request_control control(io_.get_executor());
    control.deadline.expires_after(planned.limit);
    (void)co_await shared_probe(planned, control);
    co_return;  // the result waits in the hub for the next page
}
#endif

http_response request_handler::metrics() {
    exporter_state state = counters_.snapshot(options_.max_in_flight, connections_);
    state.probes_sent = services_.hub->sent();
    state.probes_shared = services_.hub->shared();
    state.process = read_process_state();
    if (services_.configs) {
        state.configs = services_.configs();
    }
    return text_response(200, exporter_page(state, STATUS_QUERY_VERSION, boost_version()),
                         exposition_content_type);
}

asio::awaitable<http_response> request_handler::answer(const request_plan& plan,
                                                       request_control& control) {
    // A request whose framing cannot be trusted is refused before anything
    // else: what follows it on the connection is not read.
    if (plan.kind == page_kind::refused && plan.close) {
        co_return refusal_response(plan.status, plan.reason, plan.allow);
    }
    if (std::optional<http_response> refused = co_await refuse_by_web_config(plan, control)) {
        co_return std::move(*refused);
    }
    switch (plan.kind) {
        case page_kind::refused:
            co_return refusal_response(plan.status, plan.reason, plan.allow);
        case page_kind::index:
            co_return index();
        case page_kind::sd:
            co_return sd();
        case page_kind::metrics:
            co_return metrics();
        case page_kind::healthy:
            co_return text_response(200, "status-query-exporter is healthy.\n",
                                    "text/plain; charset=utf-8");
        case page_kind::ready:
            co_return text_response(200, "status-query-exporter is ready.\n",
                                    "text/plain; charset=utf-8");
        case page_kind::reload:
            co_return reload();
        case page_kind::probe:
            break;
    }
    co_return co_await probe(plan, control);
}

asio::awaitable<probe_hub::result> request_handler::run_probe(request_plan plan,
                                                              asio::steady_timer& deadline,
                                                              probe_log* trace,
                                                              std::atomic<bool>* sending) {
    probe_log none(false);
    probe_log& log_of = trace != nullptr ? *trace : none;
    const steady_clock::time_point started = steady_clock::now();
    probe_hub::result result;
    asio::ip::address address;
    if (plan.target.kind == host_kind::name) {
        log_of.add(log_level::info, "looking the name up", {{"name", plan.target.host}});
        const std::optional<asio::ip::address_v4> found =
            co_await resolver_.lookup(plan.target.host, deadline);
        result.lookup_seconds = seconds_since(started);
        if (!found) {
            log_of.add(log_level::error, "the lookup gave no IPv4 address",
                       {{"seconds", formatted_value(*result.lookup_seconds)}});
            result.outcome = status_outcome::resolve_failed;
            result.duration_seconds = seconds_since(started);
            result.ended = steady_clock::now();
            co_return result;
        }
        address = *found;
        log_of.add(log_level::info, "looked the name up",
                   {{"address", address.to_string()},
                    {"seconds", formatted_value(*result.lookup_seconds)}});
    } else {
        address = asio::ip::make_address(plan.target.host);
    }
    result.address = address.to_string();
    if (sending != nullptr) {
        *sending = true;
    }
    const asio::ip::udp::endpoint server(address, plan.target.port);
    log_of.add(
        log_level::info, "sending the query",
        {{"to", shown_endpoint(server)},
         {"bytes", hex_of(std::string_view(reinterpret_cast<const char*>(status_query_datagram),
                                           sizeof status_query_datagram))}});
    const probe_result reply = co_await probe_server(server, deadline);
    if (!reply.reply.empty()) {
        log_of.add(
            log_level::info, "received a reply",
            {{"length", std::to_string(reply.reply.size())}, {"bytes", hex_of(reply.reply)}});
    }
    result.outcome = reply.outcome;
    result.users = reply.users;
    result.max_users = reply.max_users;
    result.duration_seconds = seconds_since(started);
    result.ended = steady_clock::now();
    co_return result;
}

asio::awaitable<void> request_handler::run_flight(request_plan plan,
                                                  std::shared_ptr<probe_hub::flight> flight) {
    const probe_hub::result result =
        co_await run_probe(std::move(plan), *flight->deadline, nullptr, &flight->sending);
    services_.hub->finish(flight, result);
    co_return;  // the waiters take the result from the flight
}

asio::awaitable<probe_hub::result> request_handler::shared_probe(const request_plan& plan,
                                                                 request_control& control) {
    const std::string key = shown_target(plan.target);
    std::shared_ptr<probe_hub::flight> lead;
    const std::shared_ptr<probe_hub::waiter> me = services_.hub->join(
        key, control.deadline.get_executor(), control.deadline, control.deadline.expiry(), lead);
    if (lead) {
        asio::co_spawn(io_, run_flight(plan, lead), asio::detached);
    }
    while (!me->done && !control.client_gone && control.deadline.expiry() > steady_clock::now()) {
        boost::system::error_code woken;
        co_await control.deadline.async_wait(asio::redirect_error(asio::use_awaitable, woken));
    }
    me->wake = nullptr;
    if (me->done) {
        co_return me->answer;
    }
    // By this request's own limit: still on the name, or on the reply.
    probe_hub::result own_limit;
    const std::shared_ptr<probe_hub::flight> flight = me->of;
    own_limit.outcome = plan.target.kind == host_kind::name && flight && !flight->sending
                            ? status_outcome::resolve_failed
                            : status_outcome::timed_out;
    own_limit.ended = steady_clock::now();
    services_.hub->leave(key, me);
    co_return own_limit;
}

asio::awaitable<http_response> request_handler::probe(const request_plan& plan,
                                                      request_control& control) {
    const steady_clock::time_point started = steady_clock::now();
    const bool caching = options_.probe_cache_seconds > 0 && !plan.debug;
    std::optional<probe_hub::result> result;
    if (caching) {
        result =
            services_.hub->kept(shown_target(plan.target),
                                std::chrono::duration_cast<steady_clock::duration>(
                                    std::chrono::duration<double>(options_.probe_cache_seconds)));
        if (result) {
            counters_.probes_cached.fetch_add(1);
        }
    }
    const flight_ticket ticket(counters_.in_flight, result ? 0 : options_.max_in_flight);
    if (!result && !ticket.admitted()) {
        co_return refusal_response(503, "too many probes in flight: the limit is " +
                                            std::to_string(options_.max_in_flight));
    }
    // Unless the connection already brought it forward.
    if (!control.client_gone) {
        control.deadline.expires_at(started + plan.limit);
    }
    probe_log trace(plan.debug);
    const std::string target = shown_target(plan.target);
    trace.add(
        log_level::info, "beginning probe",
        {{"target", target},
         {"timeout_seconds", formatted_value(std::chrono::duration<double>(plan.limit).count())}});
    // A debug probe is its own, for its log. (Not one co_await in each arm
    // of ?:, which GCC 12 gets wrong.)
    if (!result && plan.debug) {
        result = co_await run_probe(plan, control.deadline, &trace, nullptr);
    } else if (!result) {
        result = co_await shared_probe(plan, control);
    }
    probe_report report;
    report.outcome = result->outcome;
    report.users = result->users;
    report.max_users = result->max_users;
    report.lookup_seconds = result->lookup_seconds;
    // A result this request did not wait out in full took as long as it took.
    report.duration_seconds =
        result->duration_seconds > 0 ? result->duration_seconds : seconds_since(started);
    const std::string message = outcome_message(report.outcome);
    trace.add(report.outcome == status_outcome::complete ? log_level::info : log_level::error,
              report.outcome == status_outcome::complete ? "probe succeeded" : "probe failed",
              {{"outcome", outcome_label(report.outcome)},
               {"message", std::string_view(message).substr(0, message.find('\n'))},
               {"duration_seconds", formatted_value(report.duration_seconds)}});
    if (control.client_gone) {
        counters_.probes_cancelled.fetch_add(1);
    } else {
        counters_.probes[static_cast<int>(report.outcome)].fetch_add(1);
    }
    if (report.outcome != status_outcome::complete && logs(log_level::debug)) {
        log(log_level::debug, "probe failed",
            {{"target", target},
             {"outcome", outcome_label(report.outcome)},
             {"address", result->address},
             {"cancelled", control.client_gone ? "true" : "false"}});
    }
    std::string page = probe_page(report);
    const char* type = exposition_content_type;
    if (plan.debug) {
        page = debug_page(trace.lines(), page);
        type = "text/plain; charset=utf-8";
    }
    // Swapped in rather than moved: the analyzer misreads a move in a co_return.
    http_response reply = text_response(200, {}, type);
    reply.body().swap(page);
    co_return reply;
}
