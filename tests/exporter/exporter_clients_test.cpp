// The exporter under careless and hostile clients: connections held open or
// fed a byte at a time past the cap, clients that hang up on their probes,
// requests on the edges of HTTP, signals an operator sends, and names whose
// name server never answers.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <iterator>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "support/exporter_fixture.h"
#include "support/network_namespace.h"
#include "support/raw_connection.h"
#include "support/stub_name_server.h"

namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;
using std::chrono::steady_clock;

std::string metric_line(const std::string& page, const std::string& name) {
    const std::size_t at = ("\n" + page).find("\n" + name + " ");
    if (at == std::string::npos) {
        return {};
    }
    return page.substr(at, page.find('\n', at) - at);
}

class ExporterEndToEndClients : public ExporterEndToEnd {};

TEST_F(ExporterEndToEndClients, HeldConnectionsAboveTheCapLeaveRoomForAFreshClient) {
    struct Case {
        const char* name;
        const char* opening;  // what each held connection sends first
        bool trickles;        // then a header byte every 100 ms
    };
    const Case cases[] = {
        {"idle connections", "", false},
        {"headers sent a byte at a time", "GET /metrics HTTP/1.1\r\nX-Slow: ", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        start({"--web.max-connections=16", "--web.header-timeout=1.5"});
        std::vector<std::unique_ptr<raw_connection>> held;
        for (int i = 0; i < 16; ++i) {
            held.push_back(std::make_unique<raw_connection>(exporter_.host, exporter_.port));
            ASSERT_TRUE(held.back()->open());
            ASSERT_TRUE(held.back()->send(c.opening));
        }
        std::atomic<bool> trickling{c.trickles};
        std::thread trickle([&] {
            while (trickling) {
                for (const auto& connection : held) {
                    (void)connection->send("x");
                }
                std::this_thread::sleep_for(milliseconds(100));
            }
        });
        // Past the time a connection that only just came is spared.
        std::this_thread::sleep_for(milliseconds(1200));

        Responder& server = listen();
        const std::string reply = status_reply(12, 64);
        const http_answer page = get_served(probe_of(server), server, &reply);
        EXPECT_EQ(page.status, 200u) << page.body;
        EXPECT_TRUE(has_line(page.body, "status_query_users 12")) << page.body;
        const std::string closed = metric_line(
            get("/metrics").body, "status_query_exporter_connections_closed_for_room_total");
        EXPECT_NE(closed, "status_query_exporter_connections_closed_for_room_total 0");

        if (c.trickles) {
            // A header that has not come whole within its limit ends its
            // connection, however busy the client keeps it.
            bool ended = false;
            (void)held.back()->receive(seconds(3), &ended);
            EXPECT_TRUE(ended) << "a connection fed a byte at a time was kept past its limit";
        }
        trickling = false;
        trickle.join();
        held.clear();
        stop();
    }
}

TEST_F(ExporterEndToEndClients, AnswersANewcomer503WhenEveryConnectionIsBusy) {
    start({"--web.max-connections=2"});
    Responder& one = listen();
    Responder& other = listen();
    const header_list three_seconds = {{"X-Prometheus-Scrape-Timeout-Seconds", "3.5"}};
    auto first = get_later(probe_of(one), three_seconds);
    auto second = get_later(probe_of(other), three_seconds);
    serve_one(one, nullptr);
    serve_one(other, nullptr);  // both connections now wait on their probes

    const http_answer refused = get("/metrics");
    EXPECT_EQ(refused.status, 503u);
    EXPECT_EQ(refused.body.rfind("too many connections: the limit is 2", 0), 0u) << refused.body;
    EXPECT_TRUE(has_line(first.get().body, "status_query_failure{reason=\"timed_out\"} 1"));
    second.get();
    EXPECT_TRUE(has_line(get("/metrics").body,
                         "status_query_exporter_http_requests_total{code=\"503\"} 1"));
}

TEST_F(ExporterEndToEndClients, AProbeWhoseClientHangsUpEndsAndFreesItsPlace) {
    start({"--probe.max-in-flight=3"});
    // A silent server each: requests for one target would share one probe.
    std::vector<Responder*> silent;
    std::vector<std::unique_ptr<raw_connection>> clients;
    for (int i = 0; i < 3; ++i) {
        silent.push_back(&listen());
        clients.push_back(std::make_unique<raw_connection>(exporter_.host, exporter_.port));
        ASSERT_TRUE(clients.back()->send("GET " + probe_of(*silent.back()) +
                                         " HTTP/1.1\r\nHost: x\r\n\r\n"));
        serve_one(*silent.back(), nullptr);
    }
    for (auto& client : clients) {
        client->hang_up();
    }
    // Every place is free again long before the probes' ten seconds.
    Responder& live = listen();
    const steady_clock::time_point hung_up = steady_clock::now();
    std::string in_flight;
    while (steady_clock::now() - hung_up < seconds(2)) {
        in_flight = metric_line(get("/metrics").body, "status_query_exporter_probes_in_flight");
        if (in_flight == "status_query_exporter_probes_in_flight 0") {
            break;
        }
        std::this_thread::sleep_for(milliseconds(20));
    }
    EXPECT_EQ(in_flight, "status_query_exporter_probes_in_flight 0");
    const std::string reply = status_reply(7, 9);
    EXPECT_TRUE(has_line(get_served(probe_of(live), live, &reply).body, "status_query_users 7"));
    EXPECT_TRUE(has_line(get("/metrics").body, "status_query_exporter_probes_cancelled_total 3"));
    for (const Responder* server : silent) {
        expect_quiet(*server);
    }
}

TEST_F(ExporterEndToEndClients, ServesHttpByTheRules) {
    start();
    struct Case {
        const char* name;
        std::string request;
        const char* status_line;
        bool closes;          // the exporter ends the connection after its answer
        const char* has;      // in the answer, when given
        const char* has_not;  // never in the answer, when given
    };
    const Case cases[] = {
        {"a coding that hides the body's end",
         "GET /metrics HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: gzip\r\n\r\nGET / "
         "HTTP/1.1\r\n\r\n",
         "HTTP/1.1 400 ", true, "does not end in chunked", "HTTP/1.1 200"},
        {"chunked, then another coding",
         "GET /metrics HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked, gzip\r\n\r\n",
         "HTTP/1.1 400 ", true, nullptr, nullptr},
        {"a coding before chunked",
         "GET /metrics HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: gzip, chunked\r\n\r\n",
         "HTTP/1.1 501 ", true, nullptr, nullptr},
        {"Expect: 100-continue and a body never sent",
         "GET /metrics HTTP/1.1\r\nHost: x\r\nExpect: 100-continue\r\nContent-Length: 5\r\n\r\n",
         "HTTP/1.1 200 ", true, "status_query_exporter_build_info", "100 Continue"},
        {"an expectation nobody meets",
         "GET /metrics HTTP/1.1\r\nHost: x\r\nExpect: coffee\r\nConnection: close\r\n\r\n",
         "HTTP/1.1 417 ", true, nullptr, nullptr},
        {"an absolute-form target",
         "GET http://exporter.example:10121/metrics HTTP/1.1\r\nHost: x\r\nConnection: "
         "close\r\n\r\n",
         "HTTP/1.1 200 ", true, "status_query_exporter_build_info", nullptr},
        {"HTTP/1.1 without Host", "GET /metrics HTTP/1.1\r\nConnection: close\r\n\r\n",
         "HTTP/1.1 400 ", true, "needs a Host field", nullptr},
        {"two Host fields",
         "GET /metrics HTTP/1.1\r\nHost: a\r\nHost: b\r\nConnection: close\r\n\r\n",
         "HTTP/1.1 400 ", true, nullptr, nullptr},
        {"HTTP/1.0 without Host", "GET /metrics HTTP/1.0\r\n\r\n", "HTTP/1.1 200 ", true,
         "status_query_exporter_build_info", nullptr},
        {"HEAD of the metrics", "HEAD /metrics HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n",
         "HTTP/1.1 200 ", true, "Content-Length: ", "# HELP"},
        {"HEAD of a probe's refusal",
         "HEAD /probe?target= HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n", "HTTP/1.1 400 ",
         true, "Content-Length: ", "the target is empty"},
        {"a method no page has", "PUT /metrics HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n",
         "HTTP/1.1 405 ", true, "Allow: GET, HEAD", nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        raw_connection connection(exporter_.host, exporter_.port);
        ASSERT_TRUE(connection.send(c.request));
        bool closed = false;
        const std::string answer = connection.receive(seconds(5), &closed);
        EXPECT_EQ(answer.rfind(c.status_line, 0), 0u) << answer;
        EXPECT_EQ(closed, c.closes) << answer;
        if (c.has != nullptr) {
            EXPECT_NE(answer.find(c.has), std::string::npos) << answer;
        }
        if (c.has_not != nullptr) {
            EXPECT_EQ(answer.find(c.has_not), std::string::npos) << answer;
        }
    }
}

TEST_F(ExporterEndToEndClients, HeadOfAProbeProbesAndSendsNoBody) {
    start();
    Responder& server = listen();
    raw_connection connection(exporter_.host, exporter_.port);
    ASSERT_TRUE(connection.send("HEAD " + probe_of(server) +
                                " HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n"));
    const std::string reply = status_reply(12, 64);
    serve_one(server, &reply);
    bool closed = false;
    const std::string answer = connection.receive(seconds(5), &closed);
    EXPECT_EQ(answer.rfind("HTTP/1.1 200 ", 0), 0u) << answer;
    const std::size_t body = answer.find("\r\n\r\n");
    ASSERT_NE(body, std::string::npos) << answer;
    EXPECT_EQ(body + 4, answer.size()) << "a body came: " << answer;
    EXPECT_TRUE(closed);
    EXPECT_NE(answer.find("Content-Length: "), std::string::npos) << answer;
}

TEST_F(ExporterEndToEndClients, SighupAndSigpipeLeaveItServing) {
    if (runs_under_wine()) {
        GTEST_SKIP() << "Windows has no SIGHUP or SIGPIPE";
    }
    start();
    for (const int signal_number : {SIGHUP, SIGHUP, SIGPIPE}) {
        ASSERT_EQ(kill(exporter_.pid, signal_number), 0);
        std::this_thread::sleep_for(milliseconds(100));
        EXPECT_EQ(get("/metrics").status, 200u) << "after signal " << signal_number;
    }
    EXPECT_EQ(stop(), 0);
}

// The exporter in a network and mount namespace of its own, whose name
// servers are stubs of the test's, answering as each test plans; the
// server it probes is inside too.
class ExporterEndToEndNames : public testing::Test {
  protected:
    void SetUp() override {
        if (runs_under_wine()) {
            GTEST_SKIP() << "the Windows build looks names up on threads of its own, through Wine";
        }
        if (const std::string why = isolation_unavailable(); !why.empty()) {
            GTEST_SKIP() << why;
        }
    }
    void TearDown() override {
        if (exporter_.pid > 0) {
            EXPECT_EQ(stop_exporter(exporter_), 0);
            isolated_.process().pid = -1;
        }
        close_responder(server_);
    }

    // Starts the exporter with `flags`, its name servers answering by
    // `plan`. A root without the right to make namespaces (a chroot, a
    // container) skips the test here: the caller returns when IsSkipped().
    void start(const std::vector<std::string>& flags, NameServerPlan plan) {
        std::vector<std::string> words = exporter_command();
        words.emplace_back("--web.listen-address=127.0.0.1:0");
        words.insert(words.end(), flags.begin(), flags.end());
        std::string error;
        if (!isolated_.prepare(
                words,
                {{"/etc/resolv.conf", "nameserver 127.0.0.1\noptions timeout:30 attempts:1\n"},
                 {"/etc/hosts", "127.0.0.1 localhost\n127.0.0.1 listed.names-test.example\n"},
                 {"/etc/nsswitch.conf", "hosts: files dns\n"}},
                error)) {
            GTEST_SKIP() << error;
        }
        int name_server = -1;
        ASSERT_TRUE(isolated_.inside(
            [&] {
                name_server = bound_udp_socket("127.0.0.1", 53);
                (void)open_responder(server_, "127.0.0.1", 0, error);
            },
            error))
            << error;
        ASSERT_GE(name_server, 0);
        ASSERT_GE(server_.fd, 0) << error;
        name_servers_ = std::make_unique<StubNameServers>(std::vector<int>{name_server}, plan);
        ASSERT_TRUE(isolated_.start(error)) << error;
        exporter_.pid = isolated_.process().pid;
        exporter_.err_fd = isolated_.process().err_fd;
        ASSERT_TRUE(await_listening(exporter_, error)) << error;
        isolated_.process().err_fd = -1;  // read and closed through `exporter_` from here
    }

    // GET `target` from inside the namespace.
    http_answer get(const std::string& target) {
        http_answer page;
        std::string error;
        EXPECT_TRUE(isolated_.inside(
            [&] { page = http_request(exporter_.host, exporter_.port, "GET", target); }, error))
            << error;
        return page;
    }

    // A probe of `name` at the server, answered 12 of 64 when the query comes.
    http_answer probe_answered(const std::string& name) {
        std::thread reply([this] {
            Datagram query;
            if (receive_datagram(server_, query, seconds(5))) {
                (void)send_datagram(server_, query.from, status_reply(12, 64));
            }
        });
        const http_answer page = get(probe_of(name));
        reply.join();
        return page;
    }

    std::string probe_of(const std::string& name) const {
        return "/probe?target=" + name + ":" + std::to_string(port_of(server_));
    }

    IsolatedCommand isolated_;
    Responder server_;
    std::unique_ptr<StubNameServers> name_servers_;
    exporter_process exporter_;
};

TEST_F(ExporterEndToEndNames, ANameThatNeverResolvesDelaysNoOther) {
    std::vector<std::string> hanging;
    for (int i = 0; i < 40; ++i) {
        hanging.push_back("hang" + std::to_string(i) + ".names-test.example");
    }
    start({}, {1, milliseconds(0), hanging});
    if (IsSkipped() || HasFatalFailure()) {
        return;
    }
    std::vector<std::thread> clients;
    std::atomic<int> hung{0};
    std::string error;
    // Forty probes of names that never resolve, each for ten seconds.
    ASSERT_TRUE(isolated_.inside(
        [&] {
            std::transform(
                hanging.begin(), hanging.end(), std::back_inserter(clients),
                [&](const std::string& name) {
                    return std::thread([&, name] {
                        const http_answer page =
                            http_request(exporter_.host, exporter_.port, "GET", probe_of(name));
                        hung += has_line(page.body,
                                         "status_query_failure{reason=\"resolve_failed\"} 1");
                    });
                });
        },
        error))
        << error;
    while (static_cast<int>(name_servers_->names_asked().size()) < 40) {
        std::this_thread::sleep_for(milliseconds(20));
    }
    struct Case {
        const char* name;
        const char* how;
    };
    const Case cases[] = {
        {"listed.names-test.example", "in the hosts file"},
        {"answered.names-test.example", "answered by the name server"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.how);
        const steady_clock::time_point asked = steady_clock::now();
        const http_answer page = probe_answered(c.name);
        EXPECT_TRUE(has_line(page.body, "status_query_users 12")) << page.body;
        EXPECT_LT(steady_clock::now() - asked, seconds(2)) << "delayed by the names that hang";
    }
    for (std::thread& client : clients) {
        client.join();
    }
    EXPECT_EQ(hung.load(), 40);
}

TEST_F(ExporterEndToEndNames, LooksUpNoNameTheAllowListDoesNotHold) {
    // Every name the name server is asked resolves into the listed range,
    // so only the lookup that is never made keeps the others out.
    start({"--probe.allow=127.0.0.0/8,*.allowed.names-test.example"}, {1, milliseconds(0), {}});
    if (IsSkipped() || HasFatalFailure()) {
        return;
    }
    for (const char* name : {"other.names-test.example", "allowed.names-test.example",
                             "listed.names-test.example", "localhost"}) {
        SCOPED_TRACE(name);
        const http_answer page = get(probe_of(name));
        EXPECT_EQ(page.status, 403u) << page.body;
        EXPECT_NE(page.body.find("looks up only the names it lists"), std::string::npos)
            << page.body;
    }
    const http_answer listed = probe_answered("a.allowed.names-test.example");
    EXPECT_TRUE(has_line(listed.body, "status_query_users 12")) << listed.body;
    EXPECT_EQ(name_servers_->names_asked(),
              std::vector<std::string>{"a.allowed.names-test.example"});
}

}  // namespace
