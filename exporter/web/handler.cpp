// The page router: the web configuration's rate limit and passwords first,
// then the plan's refusal or its page.
#include "exporter/web/handler.h"

#include "exporter/core/client_address.h"
#include "exporter/core/request_head.h"

namespace asio = boost::asio;
namespace http = boost::beast::http;
using std::chrono::steady_clock;

request_handler::request_handler(asio::io_context& io, const exporter_options& options,
                                 exporter_counters& counters, const connection_table& connections,
                                 shared_services& services)
    : io_(io),
      options_(options),
      counters_(counters),
      connections_(connections),
      services_(services),
      probe_(io, *services.hub, options.lookup_threads, options.probe_retries) {}

request_plan request_handler::plan(const http::request_header<>& header, bool has_body) const {
    return plan_request(head_of(header, has_body), options_);
}

asio::awaitable<std::optional<http_response>> request_handler::refuse_by_web_config(
    const request_plan& plan, const asio::ip::address& client_address) {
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
    const std::string client = client_of(client_address);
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

asio::awaitable<http_response> request_handler::answer(const request_plan& plan,
                                                       probe_control& control,
                                                       const asio::ip::address& client) {
    // A request whose framing cannot be trusted is refused before anything
    // else: what follows it on the connection is not read.
    if (plan.kind == page_kind::refused && plan.close) {
        co_return refusal_response(plan.status, plan.reason, plan.allow);
    }
    // With no web configuration nothing is refused here, and no coroutine is
    // made to say so.
    if (services_.web != nullptr) {
        if (std::optional<http_response> refused = co_await refuse_by_web_config(plan, client)) {
            co_return std::move(*refused);
        }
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
        case page_kind::redirect:
            co_return redirect_response(plan.location);
        case page_kind::probe:
            break;
    }
    co_return co_await probe(plan, control);
}
