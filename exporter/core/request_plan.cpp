// The message's framing and header fields, routing, the method, the query's
// target parameter, the time limit and the allow-list, in that order.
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

// A refusal after which nothing more of the connection can be read as it was
// meant.
request_plan refusal_and_close(unsigned status, std::string reason) {
    request_plan plan = refusal(status, std::move(reason));
    plan.close = true;
    return plan;
}

bool same_word(std::string_view a, std::string_view b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               const auto lower = [](char c) {
                   return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
               };
               return lower(x) == lower(y);
           });
}

// The entries of comma-separated field values, each trimmed; empty entries
// (",,") count for nothing, as the field syntax allows.
std::vector<std::string_view> list_entries(const std::vector<std::string_view>& values) {
    std::vector<std::string_view> entries;
    for (std::string_view value : values) {
        while (true) {
            const std::size_t comma = value.find(',');
            const std::string_view entry = trimmed(value.substr(0, comma));
            if (!entry.empty()) {
                entries.push_back(entry);
            }
            if (comma == std::string_view::npos) {
                break;
            }
            value.remove_prefix(comma + 1);
        }
    }
    return entries;
}

// The framing a request's header announces: a Transfer-Encoding whose last
// coding is not chunked leaves its body's end unknown, and any coding but
// chunked is one the exporter does not undo. Either way the connection
// cannot be read on.
std::optional<request_plan> framing_fault(const request_head& head) {
    if (head.transfer_encoding.empty()) {
        return std::nullopt;
    }
    const std::vector<std::string_view> codings = list_entries(head.transfer_encoding);
    if (head.version < 11) {
        return refusal_and_close(400, "HTTP/1.0 has no Transfer-Encoding");
    }
    if (codings.empty() || !same_word(codings.back(), "chunked")) {
        return refusal_and_close(400, "the Transfer-Encoding does not end in chunked");
    }
    for (std::size_t i = 0; i + 1 < codings.size(); ++i) {
        if (!same_word(codings[i], "chunked")) {
            return refusal_and_close(501, "the Transfer-Encoding " + std::string(codings[i]) +
                                              " is not one the exporter reads");
        }
    }
    if (codings.size() > 1) {
        return refusal_and_close(400, "the Transfer-Encoding is chunked more than once");
    }
    return std::nullopt;
}

// Splits an origin-form target ("/probe?...") or an absolute-form one
// ("http://host:port/probe?...", which a client talking to a proxy sends and
// a server must take too) into its path and query. Returns false for any
// other form.
bool split_target(std::string_view target, std::string_view& path, std::string_view& query) {
    if (target.empty() || target.front() != '/') {
        const std::size_t colon = target.find("://");
        if (colon == std::string_view::npos || !(same_word(target.substr(0, colon), "http") ||
                                                 same_word(target.substr(0, colon), "https"))) {
            return false;
        }
        target.remove_prefix(colon + 3);
        const std::size_t authority_end = target.find_first_of("/?#");
        if (authority_end == 0 || target.empty()) {
            return false;  // no authority
        }
        target = authority_end == std::string_view::npos ? std::string_view()
                                                         : target.substr(authority_end);
    }
    // A fragment is no part of what a client sends; one that is there is cut.
    target = target.substr(0, target.find('#'));
    const std::size_t question = target.find('?');
    path = target.substr(0, question);
    query = question == std::string_view::npos ? std::string_view() : target.substr(question + 1);
    if (path.empty()) {
        path = "/";  // "http://host" and "http://host?x" name the root
    }
    return true;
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

// Finds the one target parameter of a query, and whether debug=true asks
// for the probe's log. Other parameters are passed over: a scrape config may
// add some (a module, say) for other exporters.
request_plan read_target_parameter(std::string_view query, std::string& target, bool& debug) {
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
        if (key == "debug") {
            debug = value == "true";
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

namespace {

// The pages, each under the route prefix.
struct page {
    std::string_view path;
    page_kind kind;
};
constexpr page pages[] = {
    {"/", page_kind::index},
    {"/metrics", page_kind::metrics},
    {"/probe", page_kind::probe},
    {"/sd", page_kind::sd},
    {"/-/healthy", page_kind::healthy},
    {"/-/ready", page_kind::ready},
    {"/-/reload", page_kind::reload},
};

// The page `path` names under `prefix`. The prefix alone and, under a
// prefix, the root are redirected to the index, as Prometheus does: where a
// browser lands that was given the exporter's bare address, or the prefix
// without its slash. Any other path outside the prefix is refused, naming
// the pages: a scrape or a health check that forgot the prefix should fail
// and say where the pages are, not be sent on (Prometheus follows
// redirects, and would go on asking twice for every scrape).
page_kind page_at(std::string_view path, std::string_view prefix) {
    if (path.substr(0, prefix.size()) == prefix) {
        const std::string_view inside = path.substr(prefix.size());
        if (inside.empty()) {
            return page_kind::redirect;
        }
        const page* found = std::find_if(std::begin(pages), std::end(pages),
                                         [inside](const page& p) { return p.path == inside; });
        if (found != std::end(pages)) {
            return found->kind;
        }
    }
    return path == "/" ? page_kind::redirect : page_kind::refused;
}

std::string pages_named(std::string_view prefix) {
    std::string named = "no page here: the exporter serves ";
    for (std::size_t i = 0; i < std::size(pages); ++i) {
        named += i == 0 ? "" : i + 1 < std::size(pages) ? ", " : " and ";
        named.append(prefix).append(pages[i].path);
    }
    return named;
}

// Routing, the method, the target parameter, the limit and the allow-list.
request_plan plan_page(std::string_view method, std::string_view path, std::string_view query,
                       std::optional<std::string_view> scrape_timeout,
                       const exporter_options& options) {
    const page_kind kind = page_at(path, route_prefix(options));
    if (kind == page_kind::refused) {
        return refusal(404, pages_named(route_prefix(options)));
    }
    const bool reads = method == "GET" || method == "HEAD";
    const bool changes = method == "POST" || method == "PUT";
    if (kind == page_kind::reload ? !changes : !reads) {
        const char* allowed = kind == page_kind::reload ? reload_methods : served_methods;
        request_plan refused = refusal(405, std::string("only ") + allowed + " are served here");
        refused.allow = allowed;
        return refused;
    }
    if (kind != page_kind::probe) {
        request_plan plan;
        plan.kind = kind;
        if (kind == page_kind::redirect) {
            plan.status = 302;
            // In the exporter's own paths, like the request: a client that
            // came through a proxy asked for a path under the prefix.
            plan.location = std::string(route_prefix(options)) + "/";
        }
        return plan;
    }

    std::string target_text;
    bool debug = false;
    request_plan plan = read_target_parameter(query, target_text, debug);
    if (plan.kind != page_kind::probe) {
        return plan;
    }
    plan.debug = debug;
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

    if (!allows_target(plan.target, options.allowed)) {
        return refusal(403, "the target " + plan.target.host +
                                (plan.target.kind == host_kind::name
                                     ? " is not on the allow-list, which looks up only the names "
                                       "it lists"
                                     : " is not on the allow-list"));
    }
    return plan;
}

}  // namespace

bool allows_target(const probe_target& target, const allow_list& allowed) {
    if (allowed.allows_every_target()) {
        return true;
    }
    if (target.kind == host_kind::name) {
        return allowed.allows_name(target.host);
    }
    return allowed.allows_address(boost::asio::ip::make_address(target.host));
}

namespace {

// The plan before what holds for every answer alike.
request_plan plan_of(const request_head& head, const exporter_options& options) {
    if (std::optional<request_plan> fault = framing_fault(head)) {
        return std::move(*fault);
    }
    if (head.version >= 11 && head.host_fields != 1) {
        return refusal(400, head.host_fields == 0 ? "an HTTP/1.1 request needs a Host field"
                                                  : "the request has more than one Host field");
    }
    bool waits_to_send_body = false;
    for (const std::string_view expectation : list_entries(head.expect)) {
        if (!same_word(expectation, "100-continue")) {
            return refusal(417, "the exporter meets no expectation but 100-continue");
        }
        waits_to_send_body = head.has_body;
    }

    std::string_view path;
    std::string_view query;
    if (!split_target(head.target, path, query)) {
        return refusal(400, "the request's target is neither a path nor an http URL");
    }
    request_plan plan = plan_page(head.method, path, query, head.scrape_timeout, options);
    if (head.authorization) {
        basic_credentials credentials;
        if (read_basic_credentials(*head.authorization, credentials)) {
            plan.credentials = std::move(credentials);
        }
    }
    // GET needs no body: one the client holds back until asked for is
    // never asked for, and the connection ends with the answer.
    plan.close = plan.close || waits_to_send_body;
    return plan;
}

}  // namespace

request_plan plan_request(const request_head& head, const exporter_options& options) {
    request_plan plan = plan_of(head, options);
    plan.head = head.method == "HEAD";  // a refusal too goes without its body
    return plan;
}
