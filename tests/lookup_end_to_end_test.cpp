// The tool's name lookup end to end: its ten-second bound against stub name
// servers in a network and mount namespace of the test's own, and addresses
// that are no address on any system.
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include "support/loopback_responder.h"
#include "support/network_namespace.h"
#include "support/stub_name_server.h"
#include "support/tool_process.h"

namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;
using std::chrono::steady_clock;

const char* const resolve_failed = "Failed to resolve hostname.\n";

// In no hosts file, under a domain kept for examples; the stub name servers
// give it 127.0.0.1.
const char* const server_name = "status-server.lookup-test.example";

double seconds_between(steady_clock::time_point from, steady_clock::time_point to) {
    return std::chrono::duration<double>(to - from).count();
}

// One run of the tool with `server_name` in a namespace of its own.
struct IsolatedRun {
    std::string skipped;  // why no namespace could be made; the rest is empty then
    ToolResult result;
    int name_queries = 0;
    double lookup_to_exit = -1;  // from the first name query to the tool's exit, in seconds
    bool queried_server = false;
    double lookup_to_query = -1;  // from the first name query to the status query
    double query_to_exit = -1;    // from the status query to the exit
};

struct Isolation {
    std::string resolv_conf;
    std::vector<const char*> name_servers;
    NameServerPlan plan;
    bool server_answers = false;
};

IsolatedRun run_isolated(const Isolation& setup) {
    IsolatedRun run;
    run.skipped = isolation_unavailable();
    if (!run.skipped.empty()) {
        return run;
    }
    // Wine makes the tool's sockets in wineserver, outside the namespace, while
    // the lookup runs in the tool's process, inside: the status query then goes
    // to this machine's loopback, where a second responder waits on the port
    // the one inside has.
    Responder outside;
    std::string error;
    if (!open_responder(outside, "127.0.0.1", 0, error)) {
        ADD_FAILURE() << "responder setup: " << error;
        return run;
    }
    std::vector<std::string> words = tool_command();
    words.push_back(server_name);
    words.push_back(std::to_string(port_of(outside)));

    IsolatedCommand tool;
    // No module but the hosts file and the name servers, whatever the system has.
    if (!tool.prepare(
            words,
            {{"/etc/resolv.conf", setup.resolv_conf}, {"/etc/nsswitch.conf", "hosts: files dns\n"}},
            error)) {
        run.skipped = error;
        close_responder(outside);
        return run;
    }
    std::vector<int> sockets;
    Responder inside;
    const bool made = tool.inside(
        [&] {
            std::transform(setup.name_servers.begin(), setup.name_servers.end(),
                           std::back_inserter(sockets),
                           [](const char* ip) { return bound_udp_socket(ip, 53); });
            inside.fd = bound_udp_socket("127.0.0.1", port_of(outside));
        },
        error);
    const bool bound =
        made && inside.fd >= 0 && std::find(sockets.begin(), sockets.end(), -1) == sockets.end();
    if (!bound || !tool.start(error)) {
        ADD_FAILURE() << "namespace setup: " << (bound ? error : "a socket could not be bound");
        for (int fd : sockets) {
            close(fd);
        }
        close_responder(inside);
        close_responder(outside);
        return run;
    }
    socklen_t length = sizeof inside.address;
    getsockname(inside.fd, reinterpret_cast<sockaddr*>(&inside.address), &length);
    StubNameServers name_servers(sockets, setup.plan);

    // The status query, answered or not, on a thread of its own while the
    // tool's output is read here.
    std::atomic<bool> tool_ended{false};
    steady_clock::time_point queried;
    std::thread serve([&] {
        pollfd watched[] = {{inside.fd, POLLIN, 0}, {outside.fd, POLLIN, 0}};
        while (!tool_ended) {
            if (poll(watched, 2, 50) <= 0) {
                continue;
            }
            const Responder& server = watched[0].revents != 0 ? inside : outside;
            Datagram query;
            if (receive_datagram(server, query, milliseconds(0))) {
                queried = steady_clock::now();
                run.queried_server = true;
                if (setup.server_answers) {
                    send_datagram(server, query.from, status_reply(12, 64));
                }
                return;
            }
        }
    });
    run.result = finish_tool(tool.process(), 60);
    const steady_clock::time_point ended = steady_clock::now();
    tool_ended = true;
    serve.join();
    close_responder(inside);
    close_responder(outside);

    run.name_queries = name_servers.queries();
    if (run.name_queries > 0) {
        run.lookup_to_exit = seconds_between(name_servers.first_query(), ended);
    }
    if (run.queried_server) {
        run.query_to_exit = seconds_between(queried, ended);
        if (run.name_queries > 0) {
            run.lookup_to_query = seconds_between(name_servers.first_query(), queried);
        }
    }
    return run;
}

// One suite, so that the Windows build runs it under Wine as well.
class EndToEndLookup : public testing::Test {};

TEST_F(EndToEndLookup, EmptyOrBlankAddressIsNoAddressAndNothingIsSent) {
    // Windows took "" and " " for this computer and queried 127.0.0.1.
    Responder server;
    std::string error;
    ASSERT_TRUE(open_responder(server, "127.0.0.1", 0, error)) << error;
    for (const char* text : {"", " ", "   ", "\t", " \t\n"}) {
        SCOPED_TRACE("address of " + std::to_string(std::strlen(text)) + " blanks");

        const ToolResult result = run_tool({text, std::to_string(port_of(server))});

        EXPECT_EQ(result.out, no_counts);
        EXPECT_EQ(result.err, resolve_failed);
        EXPECT_EQ(result.exit_status, failure_status);
        Datagram stray;
        EXPECT_FALSE(receive_datagram(server, stray, milliseconds(0)))
            << "a query reached 127.0.0.1";
    }
    close_responder(server);
}

TEST_F(EndToEndLookup, SilentNameServersEndTheLookupAfterTenSeconds) {
    struct Case {
        const char* name;
        Isolation setup;
    };
    // Left to itself the resolver would wait 30 s for the first, 28 s for the three.
    const Case cases[] = {
        {"one name server, 30 s a try",
         {"nameserver 127.0.0.1\noptions timeout:30 attempts:1\n", {"127.0.0.1"}, {}, false}},
        {"three name servers, the resolver's own times",
         {"nameserver 127.0.0.1\nnameserver 127.0.0.2\nnameserver 127.0.0.3\n",
          {"127.0.0.1", "127.0.0.2", "127.0.0.3"},
          {},
          false}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);

        const IsolatedRun run = run_isolated(c.setup);

        if (!run.skipped.empty()) {
            GTEST_SKIP() << run.skipped;
        }
        EXPECT_EQ(run.result.out, no_counts);
        EXPECT_EQ(run.result.err, resolve_failed);
        EXPECT_EQ(run.result.exit_status, failure_status);
        EXPECT_GE(run.name_queries, 1);
        EXPECT_GE(run.lookup_to_exit, 9.9);
        EXPECT_LT(run.lookup_to_exit, 12.0);
        EXPECT_FALSE(run.queried_server);
    }
}

TEST_F(EndToEndLookup, AnswerToTheResolversRetryIsUsed) {
    // The first query goes unanswered; the resolver asks again after two seconds.
    const Isolation setup{"nameserver 127.0.0.1\noptions timeout:2 attempts:3\n",
                          {"127.0.0.1"},
                          {2, milliseconds(0), {}},
                          true};

    const IsolatedRun run = run_isolated(setup);

    if (!run.skipped.empty()) {
        GTEST_SKIP() << run.skipped;
    }
    EXPECT_EQ(run.result.out, "users:12 maxusers:64\n");
    EXPECT_EQ(run.result.err, "");
    EXPECT_EQ(run.result.exit_status, 0);
    EXPECT_GE(run.name_queries, 2);
    EXPECT_GE(run.lookup_to_query, 1.9);
}

TEST_F(EndToEndLookup, SlowLookupLeavesTheReplyItsFullWait) {
    // The resolver waits up to 30 s; the answer comes after six, the reply never.
    const Isolation setup{"nameserver 127.0.0.1\noptions timeout:30 attempts:1\n",
                          {"127.0.0.1"},
                          {1, seconds(6), {}},
                          false};

    const IsolatedRun run = run_isolated(setup);

    if (!run.skipped.empty()) {
        GTEST_SKIP() << run.skipped;
    }
    EXPECT_EQ(run.result.out, no_counts);
    EXPECT_EQ(run.result.err, "Timed out.\n");
    EXPECT_EQ(run.result.exit_status, failure_status);
    ASSERT_TRUE(run.queried_server) << "no status query after the lookup";
    EXPECT_GE(run.lookup_to_query, 5.9);
    EXPECT_GE(run.query_to_exit, 9.9);
    EXPECT_LT(run.query_to_exit, 12.0);
}

}  // namespace
