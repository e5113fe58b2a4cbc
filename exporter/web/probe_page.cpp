// The probe's page: a place among the probes in flight, the probe room's
// answer, the servers' board told, and the page made from what came back,
// with the probe's log for debug=true.
#include <chrono>
#include <cstdio>
#include <string_view>

#include "exporter/base/logger.h"
#include "exporter/core/address_text.h"
#include "exporter/web/handler.h"

namespace asio = boost::asio;
using std::chrono::steady_clock;

namespace {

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
    return std::max(0.0, std::chrono::duration<double>(steady_clock::now() - from).count());
}

// The probe's log for debug=true, in the lines the exporter's own log has.
class probe_log {
  public:
    void add(log_level level, std::string_view message, std::initializer_list<log_field> fields) {
        std::string line =
            log_line(log_format::logfmt, std::chrono::system_clock::now(), level, message, fields);
        line.pop_back();  // the page adds its own line feed
        lines_.push_back(std::move(line));
    }
    const std::vector<std::string>& lines() const {
        return lines_;
    }

  private:
    std::vector<std::string> lines_;
};

// What the probe did, as its log's lines, for a debug page.
void trace_answer(probe_log& trace, const probe_answer& got, const std::string& reply) {
    if (got.lookup_seconds) {
        if (got.looked_up) {
            trace.add(log_level::info, "looked the name up",
                      {{"address", got.looked_up->to_string()},
                       {"seconds", formatted_value(*got.lookup_seconds)}});
        } else {
            trace.add(log_level::error, "the lookup gave no IPv4 address",
                      {{"seconds", formatted_value(*got.lookup_seconds)}});
        }
    }
    if (!got.server) {
        return;
    }
    const std::string to = shown_endpoint(*got.server);
    switch (got.from) {
        case probe_hub::source::cached:
            trace.add(
                log_level::info, "answered from a kept result",
                {{"to", to}, {"age_seconds", formatted_value(seconds_since(got.result.sent))}});
            return;
        case probe_hub::source::shared:
            trace.add(log_level::info, "shared the query of another request for the server",
                      {{"to", to}});
            return;
        case probe_hub::source::own:
            break;
    }
    trace.add(
        log_level::info, "sent the query",
        {{"to", to},
         {"datagrams", std::to_string(got.result.datagrams)},
         {"bytes", hex_of(std::string_view(reinterpret_cast<const char*>(status_query_datagram),
                                           sizeof status_query_datagram))}});
    if (!reply.empty()) {
        trace.add(log_level::info, "received a reply",
                  {{"length", std::to_string(reply.size())}, {"bytes", hex_of(reply)}});
    }
}

}  // namespace

// Tells the servers' board what a probe of a listed target came to.
void request_handler::tell_board(const probe_target& target, const probe_answer& got) {
    if (services_.board != nullptr) {
        services_.board->record(shown_target(target), got.result);
    }
}

asio::awaitable<http_response> request_handler::probe(const request_plan& plan,
                                                      probe_control& control) {
    // The limit counts from the request, a wait for its password check
    // included; unless the connection already brought it forward.
    const steady_clock::time_point started = control.began;
    if (!control.client_gone) {
        control.deadline.expires_at(started + plan.limit);
    }
    // The probe's own log is made only for a debug page: for any other
    // answer its lines would be text made for nobody on every probe.
    probe_log trace;
    if (plan.debug) {
        trace.add(log_level::info, "beginning probe",
                  {{"target", shown_target(plan.target)},
                   {"timeout_seconds",
                    formatted_value(std::chrono::duration<double>(plan.limit).count())}});
        if (plan.target.kind == host_kind::name) {
            trace.add(log_level::info, "looking the name up", {{"name", plan.target.host}});
        }
    }
    std::string received;
    // A kept result needs no place among the probes in flight.
    std::optional<probe_answer> taken = probe_.kept(plan.target);
    const flight_ticket ticket(counters_.in_flight, options_.max_in_flight, !taken);
    if (!ticket.admitted()) {
        co_return refusal_response(503, "too many probes in flight: the limit is " +
                                            std::to_string(options_.max_in_flight));
    }
    if (!taken) {
        taken = co_await probe_.run(plan.target, control, plan.debug ? &received : nullptr);
    }
    const probe_answer& got = *taken;
    tell_board(plan.target, got);
    if (plan.debug) {
        trace_answer(trace, got, received);
    }
    probe_report report;
    report.status = got.result.status;
    report.lookup_seconds = got.lookup_seconds;
    report.datagrams = got.result.datagrams;
    report.duration_seconds = seconds_since(started);
    report.age_seconds = got.from == probe_hub::source::own ? 0 : seconds_since(got.result.sent);
    const status_outcome outcome = report.status.outcome;
    if (plan.debug) {
        const std::string message = outcome_message(outcome);
        trace.add(outcome == status_outcome::complete ? log_level::info : log_level::error,
                  outcome == status_outcome::complete ? "probe succeeded" : "probe failed",
                  {{"outcome", outcome_label(outcome)},
                   {"message", std::string_view(message).substr(0, message.find('\n'))},
                   {"duration_seconds", formatted_value(report.duration_seconds)}});
    }
    if (control.client_gone) {
        counters_.probes_cancelled.fetch_add(1);
    } else {
        counters_.probes[static_cast<int>(outcome)].fetch_add(1);
    }
    if (outcome != status_outcome::complete && logs(log_level::debug)) {
        log(log_level::debug, "probe failed",
            {{"target", shown_target(plan.target)},
             {"outcome", outcome_label(outcome)},
             {"address", got.server ? shown_endpoint(*got.server) : std::string()},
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
