// The plan of each request and the answer to it: the plan's refusal or page,
// or a probe by the one road down: admission to the probes in flight, the
// lookup, the allow-list for the address, the prober, the probe page.
#include "exporter/handler.h"

#include <boost/asio/ip/address.hpp>
#include <boost/beast/http/field.hpp>
#include <boost/version.hpp>
#include <chrono>
#include <optional>
#include <string_view>

#include "exporter/prober.h"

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

}  // namespace

http_response refusal_response(unsigned status, const std::string& reason) {
    http_response refused = text_response(status, reason + "\n", "text/plain; charset=utf-8");
    if (status == 405) {
        refused.set(http::field::allow, served_methods);
    }
    return refused;
}

request_handler::request_handler(asio::io_context& io, const exporter_options& options,
                                 exporter_counters& counters, const connection_table& connections)
    : io_(io),
      options_(options),
      counters_(counters),
      connections_(connections),
      resolver_(io, options.lookup_threads) {}

request_plan request_handler::plan(const http::request_header<>& header, bool has_body) const {
    return plan_request(head_of(header, has_body), options_);
}

asio::awaitable<http_response> request_handler::answer(const request_plan& plan,
                                                       request_control& control) {
    switch (plan.kind) {
        case page_kind::refused:
            co_return refusal_response(plan.status, plan.reason);
        case page_kind::index:
            co_return text_response(200, index_page, "text/html; charset=utf-8");
        case page_kind::metrics:
            co_return text_response(
                200,
                exporter_page(counters_.snapshot(options_.max_in_flight, connections_),
                              STATUS_QUERY_VERSION, boost_version()),
                exposition_content_type);
        case page_kind::probe:
            break;
    }
    co_return co_await probe(plan, control);
}

asio::awaitable<http_response> request_handler::probe(const request_plan& plan,
                                                      request_control& control) {
    const flight_ticket ticket(counters_.in_flight, options_.max_in_flight);
    if (!ticket.admitted()) {
        co_return refusal_response(503, "too many probes in flight: the limit is " +
                                            std::to_string(options_.max_in_flight));
    }
    const steady_clock::time_point started = steady_clock::now();
    // Unless the connection already brought it forward.
    if (!control.client_gone) {
        control.deadline.expires_at(started + plan.limit);
    }
    probe_report report;
    asio::ip::address address;
    bool looked_up = true;
    if (plan.target.kind == host_kind::name) {
        const std::optional<asio::ip::address_v4> found =
            co_await resolver_.lookup(plan.target.host, control.deadline);
        looked_up = found.has_value();
        if (found) {
            address = *found;
            const request_plan admitted = admit_address(plan, address, options_.allowed);
            if (admitted.kind == page_kind::refused) {
                co_return refusal_response(admitted.status, admitted.reason);
            }
        }
    } else {
        address = asio::ip::make_address(plan.target.host);
    }
    if (looked_up && !control.client_gone) {
        const probe_result result = co_await probe_server(
            asio::ip::udp::endpoint(address, plan.target.port), control.deadline);
        report.outcome = result.outcome;
        report.users = result.users;
        report.max_users = result.max_users;
    } else {
        report.outcome = status_outcome::resolve_failed;
    }
    report.duration_seconds = std::chrono::duration<double>(steady_clock::now() - started).count();
    if (control.client_gone) {
        counters_.probes_cancelled.fetch_add(1);
    } else {
        counters_.probes[static_cast<int>(report.outcome)].fetch_add(1);
    }
    co_return text_response(200, probe_page(report), exposition_content_type);
}
