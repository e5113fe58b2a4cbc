// The built exporter over HTTP on loopback, against stand-in servers that
// each test scripts: live, silent, closed, malformed; bad requests that must
// send nothing; the limit on probes in flight; the allow-list; both IP
// families.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/version.hpp>
#include <chrono>
#include <cstdlib>
#include <deque>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "support/exporter_fixture.h"
#include "support/raw_connection.h"

namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;
using std::chrono::steady_clock;

// Each test runs the exporter as a program of its own and plays the probed server itself on a
// loopback UDP socket. The fixture's start() comes before any request, because it fills exporter_
// with the host and port that the requests use. Where the server's part must happen while a
// request is still open, get_served does both, or get_later returns a future and the test answers
// in between. What the exporter did is read from its pages, its log, its exit status and the
// datagrams that reach the socket; expect_quiet then checks that no more come.
TEST_F(ExporterEndToEnd, ReportsTheCountsOfALiveServer) {
    start();
    Responder& server = listen();
    const std::string reply = status_reply(12, 64);
    const http_answer page = get_served(probe_of(server), server, &reply);
    EXPECT_EQ(page.status, 200u) << page.body;
    EXPECT_EQ(page.content_type, "text/plain; version=0.0.4; charset=utf-8");
    EXPECT_TRUE(has_line(page.body, "probe_success 1")) << page.body;
    EXPECT_TRUE(has_line(page.body, "status_query_users 12")) << page.body;
    EXPECT_TRUE(has_line(page.body, "status_query_max_users 64")) << page.body;
    EXPECT_EQ(page.body.find("status_query_failure"), std::string::npos);
    expect_quiet(server);
}

// Only the host in the target differs from the test above, so a failure here alone points to the
// lookup and not to the probe.
TEST_F(ExporterEndToEnd, LooksUpANameAndSendsToItsAddress) {
    start();
    Responder& server = listen();
    const std::string reply = status_reply(3, 8);
    const http_answer page = get_served(probe_of(server, "localhost"), server, &reply);
    EXPECT_TRUE(has_line(page.body, "status_query_users 3")) << page.body;
}

// A reply is read front to back, and the reason names the first part that is missing. Whatever was
// read before that point is still reported, so a failed probe can carry a user count.
TEST_F(ExporterEndToEnd, NamesWhatIsWrongWithAReply) {
    struct Case {
        const char* name;
        std::string reply;
        const char* reason;
        bool users;
    };
    // The full reply is 12 bytes: the signature is the first 4, the user count is byte 11 and the
    // maximum is byte 12. Cut to 11 it has lost only the maximum; cut to 10 it has lost both
    // counts but still has its port fields. The last two cases pad it to 12 + 1489 = 1501 and 12 +
    // 1488 = 1500 bytes, one past the longest accepted reply and exactly at it, where the padding
    // is ignored.
    const Case cases[] = {
        {"eleven bytes", status_reply(12, 64).substr(0, 11), "no_max_user_count", true},
        {"ten bytes", status_reply(12, 64).substr(0, 10), "no_user_count", false},
        {"signature only", "BNXR", "no_port_fields", false},
        {"the query echoed", "BNXI", "bad_signature", false},
        {"three bytes", "BNX", "no_signature", false},
        {"empty", "", "receive_failed", false},
        {"1501 bytes", status_reply(12, 64, 1489), "receive_failed", false},
        {"1500 bytes", status_reply(12, 64, 1488), "complete", true},
    };
    start();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case has a server of its own, so a datagram left over from one case cannot be taken
        // for the next one's.
        Responder& server = listen();
        // The pointer is not null even for the empty reply, so a datagram of no bytes is sent.
        // That ends the probe as receive_failed, where silence would end it as timed_out.
        const http_answer page = get_served(probe_of(server), server, &c.reply);
        const bool complete = std::string(c.reason) == "complete";
        EXPECT_TRUE(has_line(page.body, complete ? "probe_success 1" : "probe_success 0"));
        if (!complete) {
            EXPECT_TRUE(has_line(
                page.body, std::string("status_query_failure{reason=\"") + c.reason + "\"} 1"))
                << page.body;
        }
        // With eleven bytes this expects users 12 beside probe_success 0. Both sides are compared
        // as booleans, so a count that should be absent is checked too.
        EXPECT_EQ(has_line(page.body, "status_query_users 12"), c.users) << page.body;
        EXPECT_EQ(has_line(page.body, "status_query_max_users 64"), complete) << page.body;
    }
}

TEST_F(ExporterEndToEnd, GivesUpOnASilentServerAtTheScrapesTimeoutLessTheOffset) {
    // The limit is the scrape's timeout less the offset: 1.25 - 0.25 = 1 s.
    start({"--probe.timeout-offset=0.25"});
    Responder& server = listen();
    // The clock starts before the request and stops after the whole answer, so it can only read
    // longer than the probe's own wait. The upper bound leaves room for that and for a busy
    // machine.
    const steady_clock::time_point began = steady_clock::now();
    const http_answer page = get_served(probe_of(server), server, nullptr,
                                        {{"X-Prometheus-Scrape-Timeout-Seconds", "1.25"}});
    const double waited = std::chrono::duration<double>(steady_clock::now() - began).count();
    EXPECT_TRUE(has_line(page.body, "status_query_failure{reason=\"timed_out\"} 1")) << page.body;
    EXPECT_GE(waited, 0.95);
    EXPECT_LT(waited, 1.6);
    EXPECT_TRUE(has_line(page.body, "status_query_datagrams_sent 1")) << page.body;
    expect_quiet(server);  // no second try
}

// With --probe.retries, a query whose reply does not come goes again,
// evenly within the limit, from the same socket; a reply to any of them
// ends the probe, and the answer says how many went.
TEST_F(ExporterEndToEnd, SendsTheQueryAgainWhileNoReplyHasComeWhenAsked) {
    // Two retries make at most three datagrams. The header's 2 s less the default offset of 0.5 s
    // leaves 1.5 s, and 1.5 / 3 puts them 0.5 s apart.
    start({"--probe.retries=2"});
    Responder& server = listen();
    // A 1.5 s limit: queries at 0, 0.5 and 1 s.
    auto answer = get_later(probe_of(server), {{"X-Prometheus-Scrape-Timeout-Seconds", "2"}});
    Datagram first;
    Datagram second;
    Datagram third;
    ASSERT_TRUE(receive_datagram(server, first, query_wait));
    // Timing starts when the first query arrives, which leaves the HTTP request's own delay out.
    // Two gaps of 0.5 s should give about 1 s, between the bounds of 0.8 and 1.4.
    const auto sent = steady_clock::now();
    ASSERT_TRUE(receive_datagram(server, second, query_wait));
    ASSERT_TRUE(receive_datagram(server, third, query_wait));
    const double spread = std::chrono::duration<double>(steady_clock::now() - sent).count();
    EXPECT_GE(spread, 0.8);
    EXPECT_LT(spread, 1.4);
    // The same source port on all three shows that they left from one socket. A new socket for
    // each try would miss a reply sent to an earlier one.
    EXPECT_EQ(second.from.sin_port, first.from.sin_port);
    EXPECT_EQ(third.from.sin_port, first.from.sin_port);
    // A reply to the first query, late, is a reply from the server all the same.
    const std::string reply = status_reply(12, 64);
    // This has to go out within the half second that is left after the third query, before the
    // probe gives up.
    ASSERT_TRUE(send_datagram(server, first.from, reply));
    const http_answer page = answer.get();
    EXPECT_TRUE(has_line(page.body, "status_query_users 12")) << page.body;
    EXPECT_TRUE(has_line(page.body, "status_query_datagrams_sent 3")) << page.body;
    expect_quiet(server);

    // An answer to the first needs no second; a silent server gets all three.
    auto quick = get_later(probe_of(server), {{"X-Prometheus-Scrape-Timeout-Seconds", "2"}});
    serve_one(server, &reply);
    EXPECT_TRUE(has_line(quick.get().body, "status_query_datagrams_sent 1"));
    // The quiet check would catch a retry that was still scheduled after the reply had ended the
    // probe.
    expect_quiet(server);
}

TEST_F(ExporterEndToEnd, ReportsAClosedPort) {
    start();
    // Nothing is bound to this port, so the system answers the query with an ICMP port unreachable
    // message, which comes back as an error on the probe's socket. The probe therefore ends with
    // receive_failed and does not wait for its time to run out.
    const std::uint16_t closed = closed_loopback_port();
    const http_answer page = get("/probe?target=127.0.0.1:" + std::to_string(closed),
                                 {{"X-Prometheus-Scrape-Timeout-Seconds", "3"}});
    EXPECT_TRUE(has_line(page.body, "probe_success 0")) << page.body;
    EXPECT_TRUE(has_line(page.body, "status_query_failure{reason=\"receive_failed\"} 1"))
        << page.body;
}

TEST_F(ExporterEndToEnd, RefusesBadRequestsAndSendsNothing) {
    start();
    Responder& server = listen();
    // This is the address of a server that really listens. Most bad requests below are built from
    // it with one fault added, so one that slipped through would show up as a datagram in the
    // quiet check at the end.
    const std::string at = "127.0.0.1:" + std::to_string(port_of(server));
    struct Case {
        std::string method;
        std::string url;
        header_list headers;
        unsigned status;
        const char* reason;
    };
    // Each reason is only the start of the expected body. The target ending in %00 checks that a
    // decoded NUL byte counts as part of the port and does not cut the text short, which would
    // leave a valid port. In %2F the slash is encoded, so it reaches the check on the target's
    // characters.
    const Case cases[] = {
        {"GET", "/probe", {}, 400, "the query has no target parameter"},
        {"GET", "/probe?target=", {}, 400, "the target is empty"},
        {"GET", "/probe?target=" + std::string(300, 'a'), {}, 400, "the target is longer"},
        {"GET", "/probe?target=127.0.0.1:0", {}, 400, "the port is not a number from 1 to 65535"},
        {"GET", "/probe?target=127.0.0.1:65536", {}, 400, "the port is not a number"},
        {"GET", "/probe?target=" + at + "x", {}, 400, "the port is not a number"},
        {"GET", "/probe?target=" + at + "%00", {}, 400, "the port is not a number"},
        {"GET", "/probe?target=127.0.0.1%2F8:1", {}, 400, "the target has a character"},
        {"GET", "/probe?target=::1", {}, 400, "an IPv6 address goes in brackets"},
        {"GET", "/probe?target=" + at + "&target=" + at, {}, 400, "the query names more than one"},
        {"GET", "/probe?target=%zz", {}, 400, "the query has a '%'"},
        {"GET",
         "/probe?target=" + at,
         {{"X-Prometheus-Scrape-Timeout-Seconds", "soon"}},
         400,
         "X-Prometheus-Scrape-Timeout-Seconds is not a positive number"},
        {"GET", "/nothing?target=" + at, {}, 404, "no page here"},
        {"POST", "/probe?target=" + at, {}, 405, "only GET"},
        {"DELETE", "/metrics", {}, 405, "only GET"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.method + " " + c.url);
        const http_answer answer =
            http_request(exporter_.host, exporter_.port, c.method, c.url, c.headers);
        EXPECT_EQ(answer.status, c.status) << answer.body;
        // rfind with position 0 can match only at the start, so this is a prefix test.
        EXPECT_EQ(answer.body.rfind(c.reason, 0), 0u) << answer.body;
        // The first newline must also be the last character. For an empty body npos equals size()
        // - 1 and this would hold, but the prefix test above already fails there.
        EXPECT_EQ(answer.body.find('\n'), answer.body.size() - 1) << "one line: " << answer.body;
        if (c.status == 405) {
            EXPECT_EQ(answer.allow, "GET, HEAD");
        }
    }
    // These two go out as raw bytes, because a request built from a method, a URL and headers
    // cannot be this malformed.
    EXPECT_EQ(raw_exchange(exporter_.host, exporter_.port, "NOT HTTP AT ALL\r\n\r\n")
                  .rfind("HTTP/1.1 400 ", 0),
              0u);
    // The request is well formed and asks for a page that exists; only the size of its header
    // earns the 431.
    const std::string huge =
        "GET /metrics HTTP/1.1\r\nX-Big: " + std::string(9000, 'x') + "\r\n\r\n";
    EXPECT_EQ(raw_exchange(exporter_.host, exporter_.port, huge).rfind("HTTP/1.1 431 ", 0), 0u);
    expect_quiet(server);
}

TEST_F(ExporterEndToEnd, AnswersAtOnceWith503AboveTheLimitOnProbesInFlight) {
    start({"--probe.max-in-flight=1"});
    Responder& server = listen();
    // The 2 s header keeps this probe in flight for about 1.5 s, and every check up to the quiet
    // one has to finish within that time.
    auto first = get_later(probe_of(server), {{"X-Prometheus-Scrape-Timeout-Seconds", "2"}});
    serve_one(server, nullptr);  // the first probe is now waiting for its reply
    // The metrics page takes no probe slot, so it is still served while the only slot is in use.
    const http_answer metrics = get("/metrics");
    EXPECT_TRUE(has_line(metrics.body, "status_query_exporter_probes_in_flight 1")) << metrics.body;
    // The target is the one already being probed, but this request lacks the first one's timeout
    // header. It is refused and not given the first one's answer.
    const http_answer refused = get(probe_of(server));
    EXPECT_EQ(refused.status, 503u);
    EXPECT_EQ(refused.body, "too many probes in flight: the limit is 1\n");
    // A wait of zero only looks at the future. If it were ready here, the refusal could have come
    // after the first probe had freed its slot.
    EXPECT_EQ(first.wait_for(milliseconds(0)), std::future_status::timeout)
        << "the 503 waited for the probe in flight";
    expect_quiet(server);
    EXPECT_TRUE(has_line(first.get().body, "status_query_failure{reason=\"timed_out\"} 1"));
}

TEST_F(ExporterEndToEnd, ProbesOnlyWhatTheAllowListHolds) {
    // The list holds one entry of each kind, an address range and a name. The .invalid domain is
    // reserved and never resolves; it is there so that the list has a name in it.
    start({"--probe.allow=127.0.0.2/32", "--probe.allow=allowed.invalid"});
    Responder& refused_server = listen("127.0.0.1");
    Responder& allowed_server = listen("127.0.0.2");
    // A plain get is enough, since no query is expected. With get_served the test would wait for a
    // datagram that must not come.
    const http_answer by_address = get(probe_of(refused_server));
    EXPECT_EQ(by_address.status, 403u);
    EXPECT_EQ(by_address.body, "the target 127.0.0.1 is not on the allow-list\n");
    // Not listed by name: never looked up.
    const http_answer by_name = get(probe_of(refused_server, "localhost"));
    EXPECT_EQ(by_name.status, 403u);
    EXPECT_EQ(by_name.body,
              "the target localhost is not on the allow-list, which looks up only the names it "
              "lists\n");
    // One check covers both refusals, as both requests named this server's port.
    expect_quiet(refused_server);

    const std::string reply = status_reply(1, 2);
    const http_answer allowed =
        get_served(probe_of(allowed_server, "127.0.0.2"), allowed_server, &reply);
    EXPECT_TRUE(has_line(allowed.body, "probe_success 1"));
}

TEST_F(ExporterEndToEnd, CountsProbesByOutcomeOnItsMetricsPage) {
    start();
    Responder& server = listen();
    // A probe that fails is still answered with 200, because the failure is in the metrics and not
    // in the HTTP exchange.
    for (const std::string& reply : {status_reply(1, 2), std::string("BNXI")}) {
        EXPECT_EQ(get_served(probe_of(server), server, &reply).status, 200u);
    }
    // A request refused before any probe counts under its HTTP code only and adds to no outcome.
    EXPECT_EQ(get("/probe").status, 400u);
    const http_answer metrics = get("/metrics");
    EXPECT_EQ(metrics.content_type, "text/plain; version=0.0.4; charset=utf-8");
    // The exporter names the Boost it was built with, the one these headers are.
    const std::string boost_version = std::to_string(BOOST_VERSION / 100000) + "." +
                                      std::to_string(BOOST_VERSION / 100 % 1000) + "." +
                                      std::to_string(BOOST_VERSION % 100);
    // The count of 2 for code 200 is the two probes; the metrics request does not count itself.
    // The timed_out line shows that an outcome is listed at 0 before it has ever happened.
    for (const std::string& line : {
             "status_query_exporter_build_info{version=\"" STATUS_QUERY_VERSION "\",boost=\"" +
                 boost_version + "\"} 1",
             std::string("status_query_exporter_probes_total{outcome=\"complete\"} 1"),
             std::string("status_query_exporter_probes_total{outcome=\"bad_signature\"} 1"),
             std::string("status_query_exporter_probes_total{outcome=\"timed_out\"} 0"),
             std::string("status_query_exporter_probes_in_flight 0"),
             std::string("status_query_exporter_http_requests_total{code=\"200\"} 2"),
             std::string("status_query_exporter_http_requests_total{code=\"400\"} 1"),
         }) {
        EXPECT_TRUE(has_line(metrics.body, line)) << line << "\n" << metrics.body;
    }
    const http_answer index = get("/");
    EXPECT_EQ(index.status, 200u);
    EXPECT_EQ(index.content_type, "text/html; charset=utf-8");
    EXPECT_NE(index.body.find("href=\"/metrics\""), std::string::npos);
    EXPECT_NE(index.body.find("/probe"), std::string::npos);
}

// An IPv6 UDP socket on ::1 that answers one query; none when the machine
// has no IPv6 loopback.
struct ipv6_responder {
    int fd = -1;
    // Zero means that the responder cannot be used, and callers test this before anything else. A
    // bound socket never has port 0.
    std::uint16_t port = 0;
    // A failure is not reported here but left for the caller to see in port. The address is
    // zeroed, so bind gets port 0 and the system picks a free one, which getsockname then reads
    // back.
    ipv6_responder() {
        fd = socket(AF_INET6, SOCK_DGRAM, 0);
        sockaddr_in6 address{};
        address.sin6_family = AF_INET6;
        address.sin6_addr = in6addr_loopback;
        socklen_t length = sizeof address;
        // The steps run in this order and stop at the first failure. A socket that was opened but
        // not bound keeps its descriptor, and the destructor closes it.
        if (fd < 0 || bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
            getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
            port = 0;
            return;
        }
        port = ntohs(address.sin6_port);
    }
    ~ipv6_responder() {
        if (fd >= 0) {
            close(fd);
        }
    }
    // Waits up to query_wait for one datagram and answers its sender. It returns false when none
    // comes, when the query is not 4 bytes long or when the reply does not go out whole.
    bool answer(const std::string& reply) const {
        pollfd watched{fd, POLLIN, 0};
        if (poll(&watched, 1, static_cast<int>(query_wait.count())) != 1) {
            return false;
        }
        // The buffer is larger than the query on purpose: a datagram that is too long then gives a
        // length other than 4 and is not taken for a query.
        char query[16];
        sockaddr_in6 from{};
        socklen_t length = sizeof from;
        const ssize_t got =
            recvfrom(fd, query, sizeof query, 0, reinterpret_cast<sockaddr*>(&from), &length);
        return got == 4 &&
               sendto(fd, reply.data(), reply.size(), 0, reinterpret_cast<sockaddr*>(&from),
                      length) == static_cast<ssize_t>(reply.size());
    }
};

TEST_F(ExporterEndToEnd, ListensAndProbesOverIPv6) {
    const ipv6_responder server;
    if (server.port == 0) {
        GTEST_SKIP() << "no IPv6 loopback here";
    }
    // start_exporter is called directly, so that the test chooses the listen address. It fills the
    // same exporter_ that get_later uses.
    std::string error;
    ASSERT_TRUE(start_exporter({"--web.listen-address=[::1]:0"}, exporter_, error)) << error;
    // The brackets belong to the address as written in the flag, not to the host.
    EXPECT_EQ(exporter_.host, "::1");
    // %5B and %5D are the encoded brackets, so the target reads [::1]:port. The request runs in
    // the background because this thread has to answer the query.
    auto answer = get_later("/probe?target=%5B::1%5D:" + std::to_string(server.port));
    EXPECT_TRUE(server.answer(status_reply(5, 6)));
    EXPECT_TRUE(has_line(answer.get().body, "status_query_max_users 6"));
}

TEST_F(ExporterEndToEnd, ListensOnEveryAddressWithAnEmptyHost) {
    std::string error;
    ASSERT_TRUE(start_exporter({"--web.listen-address=:0"}, exporter_, error)) << error;
    EXPECT_EQ(http_request("127.0.0.1", exporter_.port, "GET", "/metrics").status, 200u);
    const ipv6_responder has_ipv6;
    if (has_ipv6.port != 0 && exporter_.host != "0.0.0.0") {
        EXPECT_EQ(http_request("::1", exporter_.port, "GET", "/metrics").status, 200u);
    }
}

TEST_F(ExporterEndToEnd, StopsCleanlyOnSigterm) {
    if (runs_under_wine()) {
        GTEST_SKIP() << "Windows has no SIGTERM; Wine ends the program on it";
    }
    start();
    // A request is served first, so that the signal reaches an exporter at work and not one that
    // is still starting.
    EXPECT_EQ(get("/metrics").status, 200u);
    EXPECT_EQ(stop(), 0);
}

TEST_F(ExporterEndToEnd, SaysWhyItCannotListen) {
    // A TCP listener of this test's own holds the port, and is closed on
    // every way out.
    struct listener {
        int fd = socket(AF_INET, SOCK_STREAM, 0);
        ~listener() {
            if (fd >= 0) {
                close(fd);
            }
        }
    } taken;
    ASSERT_GE(taken.fd, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    ASSERT_EQ(bind(taken.fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    // The global scope is named because the fixture's own listen would otherwise hide the socket
    // call.
    ASSERT_EQ(::listen(taken.fd, 1), 0);
    // The system chose the port, so it is read back here. The socket stays open through both runs
    // below, which keeps the port taken.
    ASSERT_EQ(getsockname(taken.fd, reinterpret_cast<sockaddr*>(&address), &length), 0);
    const std::string at = "127.0.0.1:" + std::to_string(ntohs(address.sin_port));
    for (const bool journal : {false, true}) {
        SCOPED_TRACE(journal ? "standard error is the journal" : "standard error is a pipe");
        start_setting setting;
        // Under Wine both rounds use a pipe, so the checks on priorities are left out there.
        setting.as_journal = journal && !runs_under_wine();
        const finished_run run = run_exporter({"--web.listen-address=" + at}, setting);
        EXPECT_EQ(run.exit_status, 1);
        // The text stops inside the quoted error value, just before the system's own reason.
        const std::string said = "msg=\"cannot listen\" error=\"cannot listen on " + at + ": ";
        const std::size_t from = run.err.find(said);
        ASSERT_NE(from, std::string::npos) << run.err;
        const std::size_t why_from = from + said.size();
        // Takes the rest of that line, closing quote included, which is why the expected texts end
        // in a quote.
        const std::string why = run.err.substr(why_from, run.err.find('\n', why_from) - why_from);
        if (runs_under_wine()) {
            // Wine has no text for the Windows Sockets errors; the name stands in.
            EXPECT_EQ(why, "WSAEADDRINUSE: address already in use\"");
        } else {
            EXPECT_EQ(why, "Address already in use\"");
        }
        if (!setting.as_journal) {
            EXPECT_EQ(run.err.find("\n<"), std::string::npos) << run.err;
            continue;
        }
        // Each line opens with its priority, which the journal reads.
        const std::size_t line = run.err.rfind('\n', from) + 1;
        // The numbers are syslog priorities, 3 for an error and 6 for information. The log's first
        // line is informational, so it opens with <6>.
        EXPECT_EQ(run.err.substr(line, 3), "<3>") << run.err;
        EXPECT_EQ(run.err.rfind("<6>ts=", 0), 0u) << run.err;
    }
}

// Unless it is given, the number of probes in flight follows the open-file
// limit: what the connections leave of it.
TEST_F(ExporterEndToEnd, SizesTheProbesInFlightByTheOpenFileLimit) {
    if (runs_under_wine()) {
        GTEST_SKIP() << "Windows sets no open-file limit";
    }
    rlimit own{};
    ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &own), 0);
    // A limit can be lowered, never raised past the hard one here.
    const rlim_t high =
        own.rlim_max == RLIM_INFINITY ? 32768 : std::min<rlim_t>(own.rlim_max, 32768);
    struct Case {
        rlim_t limit;
        double least;
        double most;
    };
    // With high at 32768 the second case accepts from 32768 / 4 + 1 = 8193 to 32768 - 8192 =
    // 24576, so a plain quarter, 8192, falls just outside.
    const Case cases[] = {
        // The connections' share (8192 of them, and room past the cap) is
        // more than the limit: a quarter goes to the probes.
        {4096, 1024, 1024},
        // The probes get what the connections leave, more than a quarter.
        {high, static_cast<double>(high) / 4 + 1, static_cast<double>(high) - 8192},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.limit);
        // With a hard limit of 10000, for example, the range would run from 2501 down to 1808 and
        // nothing could pass.
        if (c.limit == high && high < 16384) {
            continue;  // the hard limit leaves no room to tell the rules apart
        }
        const std::string limit = std::to_string(c.limit);
        // prlimit sets the soft and the hard limit and then runs the exporter in its place, so the
        // test's own limit is untouched. The thread count is fixed so that it does not vary with
        // the machine.
        start({"--runtime.threads=2"}, {{"prlimit", "--nofile=" + limit + ":" + limit, "--"}});
        const std::string metrics = get("/metrics").body;
        // The newline in front ties the name to the start of a line, which skips the comment lines
        // that also mention it. The trailing space puts the value right after the match.
        const std::string name = "\nstatus_query_exporter_probes_max_in_flight ";
        const std::size_t at = metrics.find(name);
        ASSERT_NE(at, std::string::npos) << metrics;
        const double allowed = std::atof(metrics.c_str() + at + name.size());
        EXPECT_GE(allowed, c.least);
        EXPECT_LE(allowed, c.most);
        EXPECT_EQ(stop(), 0);
    }
}

// A connection or a probe that finds no file descriptor left is counted by
// what it was for, and the log says so, at most once every few seconds.
TEST_F(ExporterEndToEnd, CountsAndSaysItWhenItRunsOutOfDescriptors) {
    if (runs_under_wine()) {
        GTEST_SKIP() << "Windows sets no open-file limit";
    }
#ifdef __SANITIZE_ADDRESS__
    // The sanitizers' own checks open files (their view of the process's
    // memory), and with no descriptor left they report faults of their own.
    GTEST_SKIP() << "the sanitizers need the descriptors this test takes away";
#endif
    // The connection cap of 1000 is far above the 48 descriptors, so the descriptors run out
    // first.
    start({"--runtime.threads=1", "--probe.max-in-flight=8", "--web.max-connections=1000"},
          {{"prlimit", "--nofile=48:48", "--"}});
    std::vector<std::unique_ptr<raw_connection>> held;
    // Sixty connections are more than 48 descriptors can hold. The system completes connections in
    // the listen queue before they are accepted, so those past the limit can still connect.
    for (int i = 0; i < 60; ++i) {
        held.push_back(std::make_unique<raw_connection>(exporter_.host, exporter_.port));
    }
    // Past the exporter's pause after a refused accept.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    // Closing them gives the exporter its descriptors back. Until then it could not accept the
    // request for the metrics page either.
    held.clear();
    const auto began = std::chrono::steady_clock::now();
    std::string metrics;
    // An empty body means that the exporter has not answered yet. It is asked again every 100 ms,
    // and if the time runs out the assertion below fails on the empty text.
    while (std::chrono::steady_clock::now() - began < query_wait &&
           (metrics = get("/metrics").body).empty()) {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    const std::string name =
        "\nstatus_query_exporter_out_of_descriptors_total{wanted_for=\"connection\"} ";
    const std::size_t at = metrics.find(name);
    ASSERT_NE(at, std::string::npos) << metrics;
    // How many accepts fail depends on timing, so any number above zero will do.
    EXPECT_GT(std::atof(metrics.c_str() + at + name.size()), 0) << metrics;
    // The metrics have to be read before this, because the call stops the exporter.
    const std::string log = stop_reading_log();
    EXPECT_NE(log.find("msg=\"out of file descriptors"), std::string::npos) << log;
    EXPECT_NE(log.find("wanted_for=connection"), std::string::npos) << log;
}

TEST(ExporterCommandLine, HelpVersionAndRefusals) {
    const finished_run help = run_exporter({"--help"});
    EXPECT_EQ(help.exit_status, 0);
    EXPECT_NE(help.out.find("--web.listen-address=ADDR:PORT"), std::string::npos) << help.out;
    const finished_run version = run_exporter({"--version"});
    EXPECT_EQ(version.exit_status, 0);
    EXPECT_EQ(version.out, "status-query-exporter " STATUS_QUERY_VERSION "\n");
    // Zero is just below the allowed range. A bad flag ends with status 2, while a port that
    // cannot be opened ends with 1, so a caller can tell the two apart.
    const finished_run wrong = run_exporter({"--probe.max-in-flight=0"});
    EXPECT_EQ(wrong.exit_status, 2);
    // The whole of standard error is compared, so a usage text or a second line would fail here.
    EXPECT_EQ(wrong.err,
              "status-query-exporter: --probe.max-in-flight takes a number from 1 to 1000000 (see "
              "--help)\n");
    EXPECT_EQ(wrong.out, "");
    const finished_run prefix = run_exporter({"--web.route-prefix=status"});
    EXPECT_EQ(prefix.exit_status, 2);
    EXPECT_EQ(prefix.err,
              "status-query-exporter: --web.route-prefix takes a path that starts with /, not "
              "status (see --help)\n");
}

}  // namespace
