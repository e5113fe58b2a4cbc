// The exporter's request path over arbitrary bytes: Beast's parser with the
// server's limits, then the plan of the header as the server makes it. A
// refusal is a known status with a one-line reason; a body whose end the
// header leaves unknown, and HTTP/1.1 without one Host field, are always
// refused; a probe has a target read_target takes and a limit of at most ten
// seconds, and under an allow-list a name that the list holds (no other is
// looked up); under a route prefix every page but the redirect to the index
// is at a path under it, and the redirect comes from the root or the prefix
// alone; and the exposition's escaping of the raw bytes reads back to them.

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <iterator>
#include <optional>
#include <string>
#include <string_view>

#include "exporter/core/asio.h"
#include "exporter/core/exposition.h"
#include "exporter/core/request_head.h"
#include "exporter/core/request_plan.h"

namespace {

namespace http = boost::beast::http;

[[noreturn]] void fail(const char* what) {
    (void)std::fprintf(stderr, "exporter request fuzzer: %s\n", what);
    std::abort();
}

const exporter_options& listed_options() {
    static const exporter_options options = [] {
        exporter_options listed;
        std::string error;
        (void)listed.allowed.add("127.0.0.0/8,::1,localhost,*.example.org", error);
        return listed;
    }();
    return options;
}

// Behind a proxy that passes /sq/ on as /sq/, reached at another path.
const exporter_options& prefixed_options() {
    static const exporter_options options = [] {
        const char* const words[] = {"status-query-exporter",
                                     "--web.external-url=https://mon.example.org/outside/",
                                     "--web.route-prefix=/sq"};
        return read_command_line(static_cast<int>(std::size(words)), words).options;
    }();
    return options;
}

// The path of an origin-form target ("/sq/probe?..."), read here apart from
// the plan's own reading; nothing for any other form.
std::optional<std::string_view> origin_path(std::string_view target) {
    if (target.empty() || target.front() != '/') {
        return std::nullopt;
    }
    return target.substr(0, target.find_first_of("?#"));
}

// Reads an escaped label value (`quoted`) or help text back the way a
// scraper does, written apart from the exporter's escaping so that a fault in
// one is not mirrored in the other. Returns false where a scraper would stop
// or misread: a raw line feed, an escape it does not know, a lone backslash
// at the end, or in a label value a double quote that ends it early.
bool unescaped(std::string_view text, bool quoted, std::string& out) {
    out.clear();
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (c == '\n' || (quoted && c == '"')) {
            return false;
        }
        if (c != '\\') {
            out += c;
            continue;
        }
        if (++i == text.size()) {
            return false;
        }
        if (text[i] == '\\') {
            out += '\\';
        } else if (text[i] == 'n') {
            out += '\n';
        } else if (quoted && text[i] == '"') {
            out += '"';
        } else {
            return false;
        }
    }
    return true;
}

// On the raw bytes rather than on a probe's target: read_target refuses
// every byte that needs escaping, so a target would never reach the escapes.
void check_escaping(std::string_view raw) {
    std::string back;
    if (!unescaped(escaped_label_value(raw), true, back) || back != raw) {
        fail("a label value escaped so that it does not read back");
    }
    if (!unescaped(escaped_help(raw), false, back) || back != raw) {
        fail("a help text escaped so that it does not read back");
    }
}

// Whether the request's Transfer-Encoding leaves its body's end unknown: its
// last coding is not chunked. Read here apart from the plan's own reading.
bool hides_its_end(const http::request_header<>& request) {
    std::string last;
    bool any = false;
    for (auto [at, end] = request.equal_range(http::field::transfer_encoding); at != end; ++at) {
        any = true;
        std::string value(at->value().data(), at->value().size());
        for (char& c : value) {
            c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        }
        std::string token;
        for (const char c : value + ",") {
            if (c == ',') {
                if (!token.empty()) {
                    last = token;
                }
                token.clear();
            } else if (c != ' ' && c != '\t') {
                token += c;
            }
        }
    }
    return any && last != "chunked";
}

// Whether the fuzzer's allow-list holds `name`, as its entries read:
// localhost, and every name under example.org.
bool listed_name(std::string name) {
    if (!name.empty() && name.back() == '.') {
        name.pop_back();
    }
    const std::string domain = ".example.org";
    return name == "localhost" ||
           (name.size() > domain.size() &&
            name.compare(name.size() - domain.size(), domain.size(), domain) == 0);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    check_escaping(std::string_view(reinterpret_cast<const char*>(data), size));

    http::request_parser<http::string_body> parser;
    parser.header_limit(max_request_header_bytes);
    parser.body_limit(max_request_body_bytes);
    parser.eager(true);
    boost::beast::error_code error;
    (void)parser.put(boost::asio::buffer(data, size), error);
    if (error || !parser.is_header_done()) {
        return 0;
    }
    const auto& request = parser.get();
    // A third of the requests meet the allow-list and a third the route
    // prefix, to reach their paths too.
    static const exporter_options every_target;
    const bool listed = size % 3 == 1;
    const bool prefixed = size % 3 == 2;
    const exporter_options& options = listed     ? listed_options()
                                      : prefixed ? prefixed_options()
                                                 : every_target;
    const bool has_body = parser.chunked() || parser.content_length().value_or(0) > 0;
    const request_plan plan = plan_request(head_of(request, has_body), options);
    if (plan.head != (request.method() == http::verb::head)) {
        fail("a HEAD answered with a body, or another method without");
    }
    if (hides_its_end(request) && (plan.kind != page_kind::refused || !plan.close)) {
        fail("a body whose end is unknown, read on");
    }
    if (request.version() == 11 && request.count(http::field::host) != 1 &&
        plan.kind != page_kind::refused) {
        fail("HTTP/1.1 without one Host field served");
    }
    if (plan.kind == page_kind::refused) {
        const unsigned known[] = {400, 403, 404, 405, 417, 501};
        if (std::find(std::begin(known), std::end(known), plan.status) == std::end(known)) {
            fail("a refusal with an unknown status");
        }
        if (plan.reason.empty() || plan.reason.find_first_of("\r\n") != std::string::npos) {
            fail("a refusal without a one-line reason");
        }
        return 0;
    }
    const bool reads = request.method() == http::verb::get || request.method() == http::verb::head;
    const bool changes =
        request.method() == http::verb::post || request.method() == http::verb::put;
    if (plan.kind == page_kind::reload ? !changes : !reads) {
        fail("a page for a method it does not take");
    }
    const std::string_view prefix = route_prefix(options);
    if (plan.kind == page_kind::redirect &&
        (prefix.empty() || plan.status != 302 || plan.location != std::string(prefix) + "/")) {
        fail("a redirect with no route prefix, or not to the index under it");
    }
    if (const std::optional<std::string_view> path =
            origin_path(std::string_view(request.target().data(), request.target().size()))) {
        const bool under = path->substr(0, prefix.size() + 1) == std::string(prefix) + "/";
        if (plan.kind == page_kind::redirect ? under || (*path != "/" && *path != prefix)
                                             : !under) {
            fail("a page outside the route prefix, or a redirect from inside it");
        }
    }
    if (plan.kind != page_kind::probe) {
        return 0;
    }
    const std::string written =
        (plan.target.kind == host_kind::ipv6 ? "[" + plan.target.host + "]" : plan.target.host) +
        ":" + std::to_string(plan.target.port);
    if (!read_target(written, 5121).ok) {
        fail("a probe of a target read_target refuses");
    }
    if (plan.limit.count() < 1 || plan.limit > max_probe_limit) {
        fail("a probe limit outside 1 ms to 10 s");
    }
    if (listed && plan.target.kind == host_kind::name && !listed_name(plan.target.host)) {
        fail("a probe of a name the allow-list does not hold");
    }
    return 0;
}
