// The plan of each request and the answer to it: the web configuration's
// rate limit and passwords first, then the plan's refusal or page, or a
// probe by the one road down: a young kept result, admission to the probes
// in flight, the lookup, the shared probe or one of its own, the probe page.
#include "exporter/handler.h"

#include <algorithm>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/http/field.hpp>
#include <boost/version.hpp>
#include <chrono>
#include <cstdio>
#include <optional>
#include <string_view>

#include "exporter/core/address_text.h"
#include "exporter/core/client_address.h"
#include "exporter/core/server_pages.h"
#include "exporter/descriptors.h"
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

double seconds_between(steady_clock::time_point from, steady_clock::time_point to) {
    return std::max(0.0, std::chrono::duration<double>(to - from).count());
}

// The servers' page is looked at while it was loaded this recently; it
// reloads itself every 15 s.
constexpr std::chrono::seconds page_watched{60};

// Rows on the servers' page at most: beyond that it counts them.
constexpr std::size_t most_rows_shown = 1000;

// The page's refreshes take at most this share of the probes in flight, so
// that a long list never crowds out the scrapes.
std::size_t page_refresh_share(std::uint64_t max_in_flight) {
    return std::max<std::size_t>(1, static_cast<std::size_t>(max_in_flight / 8));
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
}

http_response request_handler::reload() {
    std::string error;
    if (!services_.reload || services_.reload(error)) {
        return text_response(200, "reloaded\n", "text/plain; charset=utf-8");
    }
    return refusal_response(500, "the reload failed, and the settings before it stay: " + error);
}

http_response request_handler::sd() {
    if (services_.servers != nullptr) {
        return text_response(200, sd_page(*services_.servers->current()), sd_content_type);
    }
    return refusal_response(404, "no servers file: start the exporter with --servers.file");
}

asio::awaitable<http_response> request_handler::index() {
    if (services_.servers == nullptr || services_.board == nullptr) {
        co_return text_response(200, index_page, "text/html; charset=utf-8");
    }
    const steady_clock::time_point now = steady_clock::now();
    const bool first_look =
        now.time_since_epoch().count() - services_.page_seen.load() >
        std::chrono::duration_cast<steady_clock::duration>(page_watched).count();
    services_.page_seen = now.time_since_epoch().count();
    if (!services_.refreshing.exchange(true)) {
        asio::co_spawn(io_, refresh_listed(), asio::detached);
    }
    if (first_look) {
        // A moment for the refreshes it began, so that a first look shows
        // the servers that answer at once.
        asio::steady_timer pause(io_);
        for (int i = 0; i < 20 && services_.refreshing.load(); ++i) {
            pause.expires_after(std::chrono::milliseconds(50));
            boost::system::error_code ignored;
            co_await pause.async_wait(asio::redirect_error(asio::use_awaitable, ignored));
        }
    }
    const std::shared_ptr<const server_list> servers = services_.servers->current();
    server_summary summary;
    std::vector<server_row> rows;
    const steady_clock::time_point shown_at = steady_clock::now();
    for (const server_group& group : *servers) {
        for (const probe_target& target : group.targets) {
            const std::string key = shown_target(target);
            const std::optional<server_board::server_state> known = services_.board->state_of(key);
            server_row row;
            if (known && known->probed) {
                row.probed = true;
                row.status = known->last.status;
                row.age_seconds = seconds_between(known->last.sent, shown_at);
                if (row.status.outcome != status_outcome::complete) {
                    row.down_seconds = seconds_between(known->down_since, shown_at);
                    if (known->last_good) {
                        row.last_good = known->last_good->status;
                    }
                }
            }
            row.pending = !known || !known->probed || known->refreshing;
            if (!count_row(summary, row, most_rows_shown)) {
                continue;  // counted, not shown
            }
            row.target = key;
            row.labels = group.labels;
            rows.push_back(std::move(row));
        }
    }
    order_rows(rows, most_rows_shown);
    const unsigned refresh = summary.pending > 0 ? 2 : 15;
    co_return text_response(200, status_page(summary, rows, refresh, STATUS_QUERY_VERSION),
                            "text/html; charset=utf-8");
}

// The page's refreshes under way, on one thread: how many, how many at
// most, and the timer a finished one cancels to wake the walk.
struct request_handler::refresh_slots {
    refresh_slots(asio::io_context& io, std::size_t most) : most_at_once(most), freed(io) {}
    bool full() const {
        return active >= most_at_once;
    }
    bool idle() const {
        return active == 0;
    }
    // Waits until one ends, or a second passes.
    asio::awaitable<void> wait() {
        freed.expires_after(std::chrono::seconds(1));
        boost::system::error_code ignored;
        co_await freed.async_wait(asio::redirect_error(asio::use_awaitable, ignored));
    }
    void ended() {
        --active;
        freed.cancel();
    }
    std::size_t active = 0;
    const std::size_t most_at_once;
    asio::steady_timer freed;
};

asio::awaitable<void> request_handler::refresh_listed() {
    // A server is probed from here only when its result is older than this,
    // however often the page is loaded.
    const steady_clock::duration stale = std::max<steady_clock::duration>(
        std::chrono::seconds(30), std::chrono::duration_cast<steady_clock::duration>(
                                      std::chrono::duration<double>(options_.probe_cache_seconds)));
    refresh_slots slots(io_, page_refresh_share(options_.max_in_flight));
    boost::system::error_code ignored;
    const auto watched = [this] {
        return steady_clock::now().time_since_epoch().count() - services_.page_seen.load() <=
               std::chrono::duration_cast<steady_clock::duration>(page_watched).count();
    };
    while (watched()) {
        const std::shared_ptr<const server_list> servers = services_.servers->current();
        std::size_t looked = 0;
        for (const server_group& group : *servers) {
            for (const probe_target& target : group.targets) {
                if (++looked % 256 == 0) {
                    // A long list takes turns with the thread's requests.
                    co_await asio::post(io_, asio::use_awaitable);
                }
                if (!services_.board->claim_refresh(shown_target(target), stale)) {
                    continue;
                }
                while (slots.full()) {
                    co_await slots.wait();
                }
                ++slots.active;
                asio::co_spawn(io_, refresh_one(target, slots), asio::detached);
            }
        }
        // Whatever is still new is awaited before the list is looked at again.
        while (!slots.idle()) {
            co_await slots.wait();
        }
        services_.refreshing = false;
        asio::steady_timer pause(io_, std::chrono::seconds(5));
        co_await pause.async_wait(asio::redirect_error(asio::use_awaitable, ignored));
        if (!watched() || services_.refreshing.exchange(true)) {
            co_return;
        }
    }
    services_.refreshing = false;
    co_return;
}

// A copy of the target, as the coroutine's frame outlives the walk's step.
// cppcheck-suppress passedByValue
asio::awaitable<void> request_handler::refresh_one(probe_target target, refresh_slots& slots) {
    request_control control(io_.get_executor());
    control.deadline.expires_after(max_probe_limit);
    const probe_answer got = co_await probe_for(target, control, nullptr);
    if (got.refusal_status != 0 && services_.board != nullptr) {
        services_.board->release(shown_target(target));
    }
    slots.ended();
    co_return;
}

http_response request_handler::metrics() {
    exporter_state state = counters_.snapshot(options_.max_in_flight, connections_);
    state.probes_sent = services_.hub->sent();
    state.probes_shared = services_.hub->shared();
    state.probes_cached = services_.hub->cached_answers();
    state.out_of_descriptors_connections = out_of_descriptors_count(descriptor_use::connection);
    state.out_of_descriptors_probes = out_of_descriptors_count(descriptor_use::probe);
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
            co_return co_await index();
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

asio::awaitable<request_handler::probe_answer> request_handler::probe_for(
    const probe_target& target, request_control& control, probe_log* trace) {
    probe_log none(false);
    probe_log& log_of = trace != nullptr ? *trace : none;
    const steady_clock::time_point started = steady_clock::now();
    probe_answer got;
    std::optional<asio::ip::udp::endpoint> server;
    if (target.kind != host_kind::name) {
        server.emplace(asio::ip::make_address(target.host), target.port);
        got.server = shown_endpoint(*server);
        if (std::optional<probe_result> kept = services_.hub->cached(*server)) {
            got.result = *kept;
            got.from = probe_hub::source::cached;
        }
    }
    const flight_ticket ticket(counters_.in_flight,
                               got.from == probe_hub::source::cached ? 0 : options_.max_in_flight);
    if (got.from != probe_hub::source::cached && !ticket.admitted()) {
        got.refusal_status = 503;
        got.refusal =
            "too many probes in flight: the limit is " + std::to_string(options_.max_in_flight);
        co_return got;
    }
    if (!server) {
        log_of.add(log_level::info, "looking the name up", {{"name", target.host}});
        const std::optional<asio::ip::address_v4> found =
            co_await resolver_.lookup(target.host, control.deadline);
        got.lookup_seconds = seconds_since(started);
        if (!found) {
            log_of.add(log_level::error, "the lookup gave no IPv4 address",
                       {{"seconds", formatted_value(*got.lookup_seconds)}});
            got.result.status.outcome = status_outcome::resolve_failed;
            got.result.sent = started;
            co_return got;
        }
        log_of.add(
            log_level::info, "looked the name up",
            {{"address", found->to_string()}, {"seconds", formatted_value(*got.lookup_seconds)}});
        server.emplace(*found, target.port);
        got.server = shown_endpoint(*server);
        if (std::optional<probe_result> kept = services_.hub->cached(*server)) {
            got.result = *kept;
            got.from = probe_hub::source::cached;
        }
    }
    if (got.from == probe_hub::source::cached) {
        log_of.add(log_level::info, "answered from a kept result",
                   {{"to", got.server},
                    {"age_seconds",
                     formatted_value(seconds_between(got.result.sent, steady_clock::now()))}});
    } else {
        std::string reply;
        const probe_hub::answer answered = co_await services_.hub->probe(
            *server, control, options_.probe_retries, trace != nullptr ? &reply : nullptr);
        got.result = answered.result;
        got.from = answered.from;
        if (answered.from == probe_hub::source::own) {
            log_of.add(log_level::info, "sent the query",
                       {{"to", got.server},
                        {"bytes", hex_of(std::string_view(
                                      reinterpret_cast<const char*>(status_query_datagram),
                                      sizeof status_query_datagram))}});
            if (!reply.empty()) {
                log_of.add(log_level::info, "received a reply",
                           {{"length", std::to_string(reply.size())}, {"bytes", hex_of(reply)}});
            }
        } else {
            log_of.add(log_level::info, "shared the query of another request for the server",
                       {{"to", got.server}});
        }
    }
    if (services_.board != nullptr) {
        services_.board->record(shown_target(target), got.result);
    }
    co_return got;
}

asio::awaitable<http_response> request_handler::probe(const request_plan& plan,
                                                      request_control& control) {
    const steady_clock::time_point started = steady_clock::now();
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
    const probe_answer got =
        co_await probe_for(plan.target, control, plan.debug ? &trace : nullptr);
    if (got.refusal_status != 0) {
        co_return refusal_response(got.refusal_status, got.refusal);
    }
    probe_report report;
    report.status = got.result.status;
    report.lookup_seconds = got.lookup_seconds;
    report.datagrams = got.result.datagrams;
    report.duration_seconds = seconds_since(started);
    report.age_seconds = got.from == probe_hub::source::own
                             ? 0
                             : seconds_between(got.result.sent, steady_clock::now());
    const status_outcome outcome = report.status.outcome;
    const std::string message = outcome_message(outcome);
    trace.add(outcome == status_outcome::complete ? log_level::info : log_level::error,
              outcome == status_outcome::complete ? "probe succeeded" : "probe failed",
              {{"outcome", outcome_label(outcome)},
               {"message", std::string_view(message).substr(0, message.find('\n'))},
               {"duration_seconds", formatted_value(report.duration_seconds)}});
    if (control.client_gone) {
        counters_.probes_cancelled.fetch_add(1);
    } else {
        counters_.probes[static_cast<int>(outcome)].fetch_add(1);
    }
    if (outcome != status_outcome::complete && logs(log_level::debug)) {
        log(log_level::debug, "probe failed",
            {{"target", target},
             {"outcome", outcome_label(outcome)},
             {"address", got.server},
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
