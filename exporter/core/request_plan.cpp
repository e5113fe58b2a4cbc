// Routing, the query's target parameter, the time limit and the allow-list,
// in that order; then the allow-list again for a name's address.
#include "exporter/core/request_plan.h"

#include <algorithm>
#include <cmath>

#include "exporter/core/address_text.h"
#include "exporter/core/text_reading.h"
#include "status/status_protocol.h"

namespace {

request_plan refusal(unsigned status, std::string reason) {
    request_plan plan;
    plan.status = status;
    plan.reason = std::move(reason);
    return plan;
}

int hex_digit(char c) {
    if (c >= '0' && c <= '9') {
        return c - '0';
    }
    if (c >= 'a' && c <= 'f') {
        return c - 'a' + 10;
    }
    if (c >= 'A' && c <= 'F') {
        return c - 'A' + 10;
    }
    return -1;
}

// Reads a decimal number of seconds the way Prometheus writes it ("10",
// "9.5"); nothing else may stand in the header.
std::optional<double> read_seconds(std::string_view text) {
    const std::optional<double> value = read_decimal_seconds(trimmed(text));
    if (!value || *value <= 0) {
        return std::nullopt;
    }
    return value;
}

// Finds the one target parameter of a query. Other parameters are passed
// over: a scrape config may add some (a module, say) for other exporters.
request_plan read_target_parameter(std::string_view query, std::string& target) {
    bool found = false;
    while (true) {
        const std::size_t amp = query.find('&');
        const std::string_view pair = query.substr(0, amp);
        const std::size_t equals = pair.find('=');
        std::string key;
        std::string value;
        if (!decode_query_text(pair.substr(0, equals), key) ||
            (equals != std::string_view::npos &&
             !decode_query_text(pair.substr(equals + 1), value))) {
            return refusal(400, "the query has a '%' that is not followed by two hex digits");
        }
        if (key == "target") {
            if (found) {
                return refusal(400, "the query names more than one target");
            }
            found = true;
            target = std::move(value);
        }
        if (amp == std::string_view::npos) {
            break;
        }
        query.remove_prefix(amp + 1);
    }
    if (!found) {
        return refusal(400, "the query has no target parameter: /probe?target=HOST[:PORT]");
    }
    request_plan plan;
    plan.kind = page_kind::probe;
    return plan;
}

}  // namespace

std::chrono::milliseconds probe_limit(std::optional<double> scrape_timeout_seconds,
                                      double offset_seconds) {
    if (!scrape_timeout_seconds) {
        return max_probe_limit;
    }
    double limit = *scrape_timeout_seconds - offset_seconds;
    if (limit <= 0) {
        limit = *scrape_timeout_seconds / 2;
    }
    const double capped = std::min(limit * 1000, static_cast<double>(max_probe_limit.count()));
    return std::chrono::milliseconds(std::max<long long>(1, std::llround(capped)));
}

bool decode_query_text(std::string_view text, std::string& decoded) {
    decoded.clear();
    decoded.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '+') {
            decoded += ' ';
        } else if (text[i] != '%') {
            decoded += text[i];
        } else {
            if (i + 2 >= text.size()) {
                return false;
            }
            const int high = hex_digit(text[i + 1]);
            const int low = hex_digit(text[i + 2]);
            if (high < 0 || low < 0) {
                return false;
            }
            decoded += static_cast<char>(high * 16 + low);
            i += 2;
        }
    }
    return true;
}

request_plan plan_request(std::string_view method, std::string_view url,
                          std::optional<std::string_view> scrape_timeout,
                          const exporter_options& options) {
    const std::size_t question = url.find('?');
    const std::string_view path = url.substr(0, question);
    const std::string_view query =
        question == std::string_view::npos ? std::string_view() : url.substr(question + 1);

    page_kind kind;
    if (path == "/") {
        kind = page_kind::index;
    } else if (path == "/metrics") {
        kind = page_kind::metrics;
    } else if (path == "/probe") {
        kind = page_kind::probe;
    } else {
        return refusal(404, "no page here: the exporter serves /, /metrics and /probe");
    }
    if (method != "GET") {
        return refusal(405, "only GET is served here");
    }
    if (kind != page_kind::probe) {
        request_plan plan;
        plan.kind = kind;
        return plan;
    }

    std::string target_text;
    request_plan plan = read_target_parameter(query, target_text);
    if (plan.kind != page_kind::probe) {
        return plan;
    }
    target_reading reading = read_target(target_text, default_server_port);
    if (!reading.ok) {
        return refusal(400, std::move(reading.reason));
    }
    plan.target = std::move(reading.target);

    std::optional<double> seconds;
    if (scrape_timeout) {
        seconds = read_seconds(*scrape_timeout);
        if (!seconds) {
            return refusal(400, "X-Prometheus-Scrape-Timeout-Seconds is not a positive number");
        }
    }
    plan.limit = probe_limit(seconds, options.timeout_offset_seconds);

    const allow_list& allowed = options.allowed;
    if (!allowed.allows_every_target()) {
        bool passes = false;
        if (plan.target.kind == host_kind::name) {
            passes = allowed.allows_name(plan.target.host);
            // A name not listed may still resolve into a listed range.
            plan.check_address = !passes && allowed.has_ranges();
            passes = passes || plan.check_address;
        } else {
            passes = allowed.allows_address(boost::asio::ip::make_address(plan.target.host));
        }
        if (!passes) {
            return refusal(403, "the target " + plan.target.host + " is not on the allow-list");
        }
    }
    return plan;
}

request_plan admit_address(request_plan plan, const boost::asio::ip::address& address,
                           const allow_list& allowed) {
    if (plan.check_address && !allowed.allows_address(address)) {
        return refusal(403, "the target " + plan.target.host + " resolves to " +
                                address.to_string() + ", outside the allow-list");
    }
    return plan;
}
