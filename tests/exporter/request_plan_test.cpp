// The request path: routing (under a route prefix too), the target
// parameter, the time limit and the allow-list, decided before anything is
// sent.
#include <gtest/gtest.h>

#include <string>

#include "exporter/core/request_plan.h"

namespace {

using std::chrono::milliseconds;

// The plan for a request with just this line (HTTP/1.1, one Host field) and
// scrape timeout.
request_plan plan_request(std::string_view method, std::string_view url,
                          std::optional<std::string_view> scrape_timeout,
                          const exporter_options& options) {
    request_head head;
    head.method = method;
    head.target = url;
    head.scrape_timeout = scrape_timeout;
    // The helper's own name hides the exporter's plan_request from ordinary lookup, so this call
    // finds the two-argument one through the namespace of its request_head argument. Fields not
    // set above keep their defaults, and tests that need another version or Host count fill in a
    // head themselves.
    return plan_request(head, options);
}

// The limit is the scrape timeout less the offset, and 10 seconds at most. Where the offset would
// use up the whole timeout, half the timeout is expected instead: 0.5 less 0.5 gives 250 ms, and
// 0.2 less 0.5 gives 100 ms.
TEST(ProbeLimit, TakesTheScrapesTimeoutLessTheOffsetUpToTenSeconds) {
    struct Case {
        std::optional<double> header;
        double offset;
        long long limit_ms;
    };
    // The cap comes after the subtraction: 10.4 less 0.5 is 9900 ms, where capping first would
    // give 9500. The result never falls to zero in these cases: 0.0001 seconds is a tenth of a
    // millisecond and still yields 1.
    const Case cases[] = {
        {std::nullopt, 0.5, 10000},
        {10, 0.5, 9500},
        {15, 0.5, 10000},
        {120, 0, 10000},
        {1.5, 0.5, 1000},
        {2, 0, 2000},
        {0.5, 0.5, 250},
        {0.2, 0.5, 100},
        {0.0001, 0, 1},
        {10.4, 0.5, 9900},
    };
    for (const Case& c : cases) {
        // The -1 only labels a case without a header in the failure message; probe_limit itself
        // gets the empty optional.
        SCOPED_TRACE(testing::Message() << (c.header ? *c.header : -1) << " less " << c.offset);
        EXPECT_EQ(probe_limit(c.header, c.offset).count(), c.limit_ms);
    }
}

// One string takes the result of every call, so a successful decoding has to replace what the last
// one left, not append to it. Hex digits count in either case, and a plus is a space while %2B is
// a plus.
TEST(DecodeQueryText, DecodesEscapesAndRefusesBrokenOnes) {
    std::string decoded;
    ASSERT_TRUE(decode_query_text("%5B%3a%3A1%5D%3A5121", decoded));
    EXPECT_EQ(decoded, "[::1]:5121");
    ASSERT_TRUE(decode_query_text("a+b%2B", decoded));
    EXPECT_EQ(decoded, "a b+");
    // A zero byte is decoded like any other byte. The expected value is built by length, because a
    // plain "\0" literal would convert to an empty string.
    ASSERT_TRUE(decode_query_text("%00", decoded));
    EXPECT_EQ(decoded, std::string(1, '\0'));
    // An escape needs two hex digits after the percent sign: these have none, one, or a character
    // that is no digit, both at the start of the text and after other characters.
    for (const char* broken : {"%", "%5", "a%zz", "%G0", "abc%"}) {
        EXPECT_FALSE(decode_query_text(broken, decoded)) << broken;
    }
}

// Each case goes through the four-argument helper with default options, so a refusal comes from
// the request line or the timeout and not from a prefix or an allow-list.
TEST(PlanRequest, RoutesAndRefuses) {
    struct Case {
        const char* method;
        std::string url;
        std::optional<std::string_view> timeout;
        page_kind kind;
        unsigned status;
        const char* reason;  // the start of it, for a refusal
    };
    // Letters only, so that its length is the one thing the target can be refused for, and no
    // escape or port is involved.
    const std::string long_target(263, 'a');
    // The path is judged before the method: POST to /nothing is 404, while POST to /probe is 405.
    // A page's path must match whole, so /probe/ and /metrics/x are not found, but other query
    // parameters beside the target do no harm. A target without a value counts as empty, not as
    // absent.
    const Case cases[] = {
        {"GET", "/", std::nullopt, page_kind::index, 200, ""},
        {"GET", "/?x=1", std::nullopt, page_kind::index, 200, ""},
        {"GET", "/metrics", std::nullopt, page_kind::metrics, 200, ""},
        {"GET", "/probe?target=192.0.2.1", std::nullopt, page_kind::probe, 200, ""},
        {"GET", "/probe?module=x&target=192.0.2.1&debug", std::nullopt, page_kind::probe, 200, ""},
        {"GET", "/probe?target=%5B2001%3Adb8%3A%3A1%5D%3A7", "4", page_kind::probe, 200, ""},
        {"GET", "/nothing", std::nullopt, page_kind::refused, 404, "no page here"},
        {"GET", "/probe/", std::nullopt, page_kind::refused, 404, "no page here"},
        {"GET", "/metrics/x", std::nullopt, page_kind::refused, 404, "no page here"},
        {"GET", "http://x/probe?target=a", std::nullopt, page_kind::probe, 200, ""},
        {"POST", "/probe?target=192.0.2.1", std::nullopt, page_kind::refused, 405, "only GET"},
        {"HEAD", "/metrics", std::nullopt, page_kind::metrics, 200, ""},
        {"PUT", "/metrics", std::nullopt, page_kind::refused, 405, "only GET, HEAD"},
        {"POST", "/nothing", std::nullopt, page_kind::refused, 404, "no page here"},
        {"GET", "/probe", std::nullopt, page_kind::refused, 400, "the query has no target"},
        {"GET", "/probe?targets=a", std::nullopt, page_kind::refused, 400,
         "the query has no target"},
        {"GET", "/probe?target", std::nullopt, page_kind::refused, 400, "the target is empty"},
        {"GET", "/probe?target=", std::nullopt, page_kind::refused, 400, "the target is empty"},
        {"GET", "/probe?target=a&target=b", std::nullopt, page_kind::refused, 400,
         "the query names more than one target"},
        {"GET", "/probe?target=a%2", std::nullopt, page_kind::refused, 400, "the query has a '%'"},
        {"GET", "/probe?target=" + long_target, std::nullopt, page_kind::refused, 400,
         "the target is longer"},
        {"GET", "/probe?target=a+b", std::nullopt, page_kind::refused, 400,
         "the target has a character"},
        {"GET", "/probe?target=a%0Ab", std::nullopt, page_kind::refused, 400,
         "the target has a character no host name has: '\\x0A'"},
        {"GET", "/probe?target=192.0.2.1:99999", std::nullopt, page_kind::refused, 400,
         "the port is not"},
        {"GET", "/probe?target=192.0.2.1", "abc", page_kind::refused, 400,
         "X-Prometheus-Scrape-Timeout-Seconds"},
        {"GET", "/probe?target=192.0.2.1", "-1", page_kind::refused, 400,
         "X-Prometheus-Scrape-Timeout-Seconds"},
        {"GET", "/probe?target=192.0.2.1", "0", page_kind::refused, 400,
         "X-Prometheus-Scrape-Timeout-Seconds"},
        {"GET", "/probe?target=192.0.2.1", "inf", page_kind::refused, 400,
         "X-Prometheus-Scrape-Timeout-Seconds"},
        {"GET", "/probe?target=192.0.2.1", "", page_kind::refused, 400,
         "X-Prometheus-Scrape-Timeout-Seconds"},
    };
    const exporter_options options;
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.method << " " << c.url);
        const request_plan plan = plan_request(c.method, c.url, c.timeout, options);
        EXPECT_EQ(plan.kind, c.kind);
        EXPECT_EQ(plan.status, c.status);
        // A search back from position 0 can match only at the start, so this is a prefix test. An
        // empty expected reason matches whatever the plan holds, which means the 200 cases say
        // nothing about the reason.
        EXPECT_EQ(plan.reason.rfind(c.reason, 0), 0u) << plan.reason;
        // A reason must stay on one line even when the request put a line break in it: the target
        // a%0Ab is reported with \x0A spelled out.
        EXPECT_EQ(plan.reason.find('\n'), std::string::npos);
    }
}

// Goes through the real command line reader instead of setting fields, so the tests also cover how
// the prefix is derived from the two flags.
exporter_options behind_a_proxy(std::vector<const char*> words) {
    // The reader gets its words as main() would, with the program's name first; without it the
    // first flag would stand in that place.
    words.insert(words.begin(), "status-query-exporter");
    return read_command_line(static_cast<int>(words.size()), words.data()).options;
}

TEST(PlanRequest, ServesEveryPageUnderTheRoutePrefixAndSendsTheRootThere) {
    // The proxy passes /sq/ on as it is; or takes it off, serving the root.
    const exporter_options same_path = behind_a_proxy({"--web.external-url=https://m/sq/"});
    // With no --web.route-prefix the path of the external URL serves as the prefix, /sq above.
    // Giving / parts the two, so /sq/metrics is a page for same_path and a 404 for stripped.
    const exporter_options stripped =
        behind_a_proxy({"--web.external-url=https://m/sq/", "--web.route-prefix=/"});
    // Or puts a path of its own before what it passes: links name the
    // proxy's paths, redirects the exporter's.
    const exporter_options added =
        behind_a_proxy({"--web.external-url=https://m/", "--web.route-prefix=/in"});
    // The options are held by pointer to the three objects above, which outlive the table. The
    // location is empty in every case but the redirects.
    struct Case {
        const exporter_options* options;
        const char* method;
        const char* url;
        page_kind kind;
        unsigned status;
        const char* location;
    };
    // Only the root and the bare prefix redirect, and the query is dropped on the way: /?x=1 goes
    // to /sq/. POST to the root is 405 instead. The prefix must match as a whole segment and in
    // its own case, and is taken off once, so /sqmetrics, /SQ/metrics and /sq/sq/metrics are not
    // found.
    const Case cases[] = {
        {&same_path, "GET", "/sq/", page_kind::index, 200, ""},
        {&same_path, "GET", "/sq/?x=1", page_kind::index, 200, ""},
        {&same_path, "GET", "/sq/metrics", page_kind::metrics, 200, ""},
        {&same_path, "GET", "/sq/probe?target=192.0.2.1", page_kind::probe, 200, ""},
        {&same_path, "GET", "/sq/sd", page_kind::sd, 200, ""},
        {&same_path, "HEAD", "/sq/-/healthy", page_kind::healthy, 200, ""},
        {&same_path, "GET", "/sq/-/ready", page_kind::ready, 200, ""},
        {&same_path, "POST", "/sq/-/reload", page_kind::reload, 200, ""},
        {&same_path, "GET", "http://exporter:10121/sq/metrics", page_kind::metrics, 200, ""},
        {&same_path, "GET", "/", page_kind::redirect, 302, "/sq/"},
        {&same_path, "GET", "/?x=1", page_kind::redirect, 302, "/sq/"},
        {&same_path, "HEAD", "/sq", page_kind::redirect, 302, "/sq/"},
        {&same_path, "GET", "http://exporter", page_kind::redirect, 302, "/sq/"},
        {&same_path, "POST", "/", page_kind::refused, 405, ""},
        {&same_path, "PUT", "/sq/metrics", page_kind::refused, 405, ""},
        {&same_path, "GET", "/metrics", page_kind::refused, 404, ""},
        {&same_path, "GET", "/probe?target=192.0.2.1", page_kind::refused, 404, ""},
        {&same_path, "POST", "/-/reload", page_kind::refused, 404, ""},
        {&same_path, "GET", "/sqmetrics", page_kind::refused, 404, ""},
        {&same_path, "GET", "/sq/sq/metrics", page_kind::refused, 404, ""},
        {&same_path, "GET", "/SQ/metrics", page_kind::refused, 404, ""},
        {&same_path, "GET", "/sq//metrics", page_kind::refused, 404, ""},
        {&same_path, "GET", "/sq/metrics/", page_kind::refused, 404, ""},
        {&stripped, "GET", "/", page_kind::index, 200, ""},
        {&stripped, "GET", "/metrics", page_kind::metrics, 200, ""},
        {&stripped, "GET", "/sq/metrics", page_kind::refused, 404, ""},
        {&stripped, "GET", "/sq", page_kind::refused, 404, ""},
        {&added, "GET", "/in/sd", page_kind::sd, 200, ""},
        {&added, "GET", "/", page_kind::redirect, 302, "/in/"},
        {&added, "GET", "/in", page_kind::redirect, 302, "/in/"},
        {&added, "GET", "/sd", page_kind::refused, 404, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message()
                     << c.method << " " << c.url << " under " << route_prefix(*c.options));
        const request_plan plan = plan_request(c.method, c.url, std::nullopt, *c.options);
        EXPECT_EQ(plan.kind, c.kind) << plan.reason;
        EXPECT_EQ(plan.status, c.status);
        EXPECT_EQ(plan.location, c.location);
    }
    // The list in the message is built with the prefix in force, so that a reader who asked for
    // /metrics sees the paths that do work.
    EXPECT_EQ(plan_request("GET", "/metrics", std::nullopt, same_path).reason,
              "no page here: the exporter serves /sq/, /sq/metrics, /sq/probe, /sq/sd, "
              "/sq/-/healthy, /sq/-/ready and /sq/-/reload");
    // With / as the prefix the listed paths must not begin with two slashes.
    EXPECT_EQ(plan_request("GET", "/none", std::nullopt, stripped).reason,
              "no page here: the exporter serves /, /metrics, /probe, /sd, /-/healthy, /-/ready "
              "and /-/reload");
}

TEST(PlanRequest, CarriesTheTargetAndItsLimit) {
    const exporter_options options;
    // The timeout has spaces around it, which must be ignored. The default offset takes half a
    // second: 9.5 less 0.5 leaves the 9000 ms expected below.
    const request_plan plan =
        plan_request("GET", "/probe?target=%5B2001%3Adb8%3A%3A1%5D%3A7", " 9.5 ", options);
    ASSERT_EQ(plan.kind, page_kind::probe) << plan.reason;
    // The host is kept without the brackets, which only part an IPv6 address from its port in the
    // query.
    EXPECT_EQ(plan.target.host, "2001:db8::1");
    EXPECT_EQ(plan.target.kind, host_kind::ipv6);
    EXPECT_EQ(plan.target.port, 7);
    EXPECT_EQ(plan.limit, milliseconds(9000));
    // A target without a port gets 5121.
    EXPECT_EQ(plan_request("GET", "/probe?target=h", std::nullopt, options).target.port, 5121);
}

TEST(PlanRequest, AppliesTheAllowListAndLooksUpNoNameItDoesNotHold) {
    allow_list allowed;
    std::string error;
    ASSERT_TRUE(allowed.add("192.0.2.0/24,game.example.org,*.servers.example.org", error));
    allow_list names_only;
    ASSERT_TRUE(names_only.add("game.example.org", error));
    // Three lists, because names and addresses are matched apart: one holds both kinds, one only
    // names, one only ranges.
    allow_list ranges_only;
    ASSERT_TRUE(ranges_only.add("192.0.2.0/24,2001:db8::/32", error));
    struct Case {
        const allow_list* list;
        const char* target;
        unsigned status;
    };
    // Names compare without regard to case or a final dot, so GAME.example.org. matches. The
    // wildcard covers names below servers.example.org but not that name itself. A list of names
    // refuses every bare address it is asked about here, and a list of ranges refuses names, even
    // localhost.
    const Case cases[] = {
        {&allowed, "192.0.2.9", 200},
        {&allowed, "198.51.100.1", 403},
        {&allowed, "[2001:db8::1]", 403},
        {&allowed, "game.example.org", 200},
        {&allowed, "GAME.example.org.", 200},
        {&allowed, "a.servers.example.org", 200},
        {&allowed, "servers.example.org", 403},
        // Not listed by name: refused before any lookup, whatever it may
        // resolve to.
        {&allowed, "other.example.org", 403},
        {&names_only, "other.example.org", 403},
        {&names_only, "192.0.2.9", 403},
        {&ranges_only, "[2001:db8::1]", 200},
        {&ranges_only, "game.example.org", 403},
        {&ranges_only, "localhost", 403},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.target);
        // Fresh options in each round, so that no list carries over from the case before.
        exporter_options options;
        options.allowed = *c.list;
        const request_plan plan =
            plan_request("GET", std::string("/probe?target=") + c.target, std::nullopt, options);
        EXPECT_EQ(plan.status, c.status) << plan.reason;
        EXPECT_EQ(plan.kind, c.status == 200 ? page_kind::probe : page_kind::refused);
    }
    exporter_options options;
    // With only ranges listed, the reason has to tell the user why a name is turned away although
    // its address might lie in a range.
    options.allowed = ranges_only;
    EXPECT_EQ(plan_request("GET", "/probe?target=game.example.org", std::nullopt, options).reason,
              "the target game.example.org is not on the allow-list, which looks up only the "
              "names it lists");
}

TEST(PlanRequest, ReadsTheFramingAndTheFieldsByTheRules) {
    struct Case {
        const char* name;
        request_head head;
        unsigned status;
        // Expected where the end of the request body can't be relied on: each refused transfer
        // coding, and a body held back for 100-continue. A wrong Host count or target leaves the
        // framing clear, so the connection may go on.
        bool close;
        bool head_only;
    };
    // Starts from a request that passes and lets the case change it, so each case differs from
    // "plain" only in what its name says. The changes capture nothing and so convert to a plain
    // function pointer.
    const auto with = [](void (*change)(request_head&)) {
        request_head head;
        head.method = "GET";
        head.target = "/metrics";
        change(head);
        return head;
    };
    const Case cases[] = {
        {"plain", with([](request_head&) {}), 200, false, false},
        {"chunked", with([](request_head& h) { h.transfer_encoding = {"Chunked"}; }), 200, false,
         false},
        {"gzip alone", with([](request_head& h) { h.transfer_encoding = {"gzip"}; }), 400, true,
         false},
        {"chunked, then gzip",
         with([](request_head& h) { h.transfer_encoding = {"chunked, gzip"}; }), 400, true, false},
        {"gzip, then chunked in two fields", with([](request_head& h) {
             // Two fields count as one list, gzip then chunked. As chunked comes last the framing
             // is valid, and only the unsupported gzip is left to refuse, hence 501 and not the
             // 400 of the reverse order.
             h.transfer_encoding = {"gzip", "chunked"};
         }),
         501, true, false},
        {"chunked twice", with([](request_head& h) { h.transfer_encoding = {"chunked,chunked"}; }),
         400, true, false},
        {"an empty coding list", with([](request_head& h) { h.transfer_encoding = {" , "}; }), 400,
         true, false},
        {"HTTP/1.0 with a coding", with([](request_head& h) {
             // Version 10 is HTTP/1.0, which has no transfer codings, so even plain chunked is
             // refused.
             h.version = 10;
             h.transfer_encoding = {"chunked"};
         }),
         400, true, false},
        {"no Host", with([](request_head& h) { h.host_fields = 0; }), 400, false, false},
        {"two Hosts", with([](request_head& h) { h.host_fields = 2; }), 400, false, false},
        {"HTTP/1.0 without Host", with([](request_head& h) {
             // Only HTTP/1.1 demands a Host field; the same head with the default version is the
             // 400 of "no Host".
             h.version = 10;
             h.host_fields = 0;
         }),
         200, false, false},
        {"100-continue with a body held back", with([](request_head& h) {
             // The request is accepted, yet the connection closes: the client may be holding its
             // body back, and the next bytes could be that body or another request. Without a body
             // there is nothing to wait for, and it stays open.
             h.expect = {"100-Continue"};
             h.has_body = true;
         }),
         200, true, false},
        {"100-continue without a body", with([](request_head& h) { h.expect = {"100-continue"}; }),
         200, false, false},
        {"another expectation", with([](request_head& h) { h.expect = {"100-continue, x"}; }), 417,
         false, false},
        {"absolute form", with([](request_head& h) { h.target = "HTTP://exporter:1/metrics"; }),
         200, false, false},
        {"absolute form of the root", with([](request_head& h) { h.target = "https://e"; }), 200,
         false, false},
        {"a scheme without authority", with([](request_head& h) { h.target = "http:///metrics"; }),
         400, false, false},
        {"another scheme", with([](request_head& h) { h.target = "ftp://e/metrics"; }), 400, false,
         false},
        {"asterisk form", with([](request_head& h) { h.target = "*"; }), 400, false, false},
        {"HEAD", with([](request_head& h) { h.method = "HEAD"; }), 200, false, true},
        {"HEAD of nothing", with([](request_head& h) {
             // A refusal of HEAD must also be marked as head only, or its reason would be sent as
             // a body the client does not expect.
             h.method = "HEAD";
             h.target = "/none";
         }),
         404, false, true},
    };
    const exporter_options options;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const request_plan plan = plan_request(c.head, options);
        EXPECT_EQ(plan.status, c.status) << plan.reason;
        EXPECT_EQ(plan.close, c.close);
        EXPECT_EQ(plan.head, c.head_only);
    }
}

}  // namespace
