// The built tool against a responder on loopback that each test scripts.
#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <deque>
#include <string>
#include <thread>
#include <vector>

#include "support/loopback_responder.h"
#include "support/tool_process.h"

namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;
using std::chrono::steady_clock;

// Long enough for a slow start of the tool (an emulator, a loaded machine).
constexpr milliseconds query_timeout = seconds(30);

const char* const no_counts = "users:0 maxusers:0\n";
constexpr int failure_status = 255;

class EndToEnd : public testing::Test {
  protected:
    void TearDown() override {
        for (Responder& responder : responders_) {
            close_responder(responder);
        }
    }

    // A responder on `ip`; fails the test when it cannot be made.
    Responder& listen(const char* ip = "127.0.0.1", std::uint16_t port = 0) {
        responders_.emplace_back();
        std::string error;
        EXPECT_TRUE(open_responder(responders_.back(), ip, port, error))
            << "responder setup: " << error;
        return responders_.back();
    }

    // Starts the tool, waits for its query at `server` and answers it with
    // `reply` (nothing when `reply` is null).
    ToolResult exchange(const std::vector<std::string>& arguments, Responder& server,
                        const std::string* reply, const LaunchOptions& options = {}) {
        ToolProcess process;
        if (!start_tool(arguments, process, options)) {
            ADD_FAILURE() << "could not start the tool";
            return {};
        }
        Datagram query;
        if (!receive_datagram(server, query, query_timeout)) {
            ADD_FAILURE() << "no query reached the responder";
        } else {
            EXPECT_EQ(query.bytes, "BNXI");
            if (reply != nullptr) {
                EXPECT_TRUE(send_datagram(server, query.from, *reply)) << "reply not sent";
            }
        }
        return finish_tool(process);
    }

    static std::vector<std::string> at(const Responder& server) {
        return {"127.0.0.1", std::to_string(port_of(server))};
    }

    // The run gave up ten seconds after its query went out, and said so.
    static void expect_timed_out(const ToolResult& result, steady_clock::time_point sent) {
        const double waited = std::chrono::duration<double>(steady_clock::now() - sent).count();
        EXPECT_EQ(result.out, no_counts);
        EXPECT_EQ(result.err, "Timed out.\n");
        EXPECT_EQ(result.exit_status, failure_status);
        EXPECT_GE(waited, 9.9);
        EXPECT_LT(waited, 12.0);
    }

    static void expect_no_further_query(const Responder& server) {
        Datagram extra;
        EXPECT_FALSE(receive_datagram(server, extra, milliseconds(0)))
            << "the tool sent a second datagram";
    }

  private:
    std::deque<Responder> responders_;  // keeps references stable as it grows
};

TEST_F(EndToEnd, CompleteReplyPrintsBothCountsAndSucceeds) {
    Responder& server = listen();
    const std::string reply = status_reply(12, 64);

    const ToolResult result = exchange(at(server), server, &reply);

    EXPECT_EQ(result.out, "users:12 maxusers:64\n");
    EXPECT_EQ(result.err, "");
    EXPECT_EQ(result.exit_status, 0);
    expect_no_further_query(server);
}

TEST_F(EndToEnd, ReplyDatagramsOfEveryShape) {
    struct Case {
        const char* name;
        std::string reply;
        const char* out;
        const char* err;
        int exit_status;
    };
    const Case cases[] = {
        {"zero counts", status_reply(0, 0), "users:0 maxusers:0\n", "", 0},
        {"largest counts", status_reply(255, 255), "users:255 maxusers:255\n", "", 0},
        {"exactly 1500 bytes", status_reply(7, 8, 1488), "users:7 maxusers:8\n", "", 0},
        {"1501 bytes, too long to read whole", status_reply(7, 8, 1489), no_counts,
         "recvfrom failed.\n", failure_status},
        {"empty datagram", "", no_counts, "recvfrom failed.\n", failure_status},
        {"wrong signature", "BNXQ" + status_reply(7, 8).substr(4), no_counts,
         "Malformed packet (bad signature)\n", failure_status},
        {"user count but no max user count", status_reply(12, 64).substr(0, 11),
         "users:12 maxusers:0\n", "Malformed packet (no max user count)\n", failure_status},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Responder& server = listen();

        const ToolResult result = exchange(at(server), server, &c.reply);

        EXPECT_EQ(result.out, c.out);
        EXPECT_EQ(result.err, c.err);
        EXPECT_EQ(result.exit_status, c.exit_status);
    }
}

TEST_F(EndToEnd, ServerAddressInEveryNumericFormAndByName) {
    struct Case {
        const char* text;
        const char* listens_on;
    };
    const Case cases[] = {
        {"127.0.0.1", "127.0.0.1"},  {"127.1", "127.0.0.1"},      {"0x7f000002", "127.0.0.2"},
        {"2130706435", "127.0.0.3"}, {"0177.0.0.4", "127.0.0.4"}, {"localhost", "127.0.0.1"},
    };
    const std::string reply = status_reply(3, 4);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        Responder& server = listen(c.listens_on);

        const ToolResult result =
            exchange({c.text, std::to_string(port_of(server))}, server, &reply);

        EXPECT_EQ(result.out, "users:3 maxusers:4\n");
        EXPECT_EQ(result.err, "");
    }
}

TEST_F(EndToEnd, PortTextIsReadLikeStrtolKeepingTheLowSixteenBits) {
    Responder& server = listen();
    const int port = port_of(server);
    const std::string texts[] = {
        std::to_string(port),         " " + std::to_string(port),   "+" + std::to_string(port),
        std::to_string(port) + "abc", std::to_string(port + 65536), std::to_string(port - 65536),
    };
    const std::string reply = status_reply(5, 6);
    for (const std::string& text : texts) {
        SCOPED_TRACE("port text \"" + text + "\"");

        const ToolResult result = exchange({"127.0.0.1", text}, server, &reply);

        EXPECT_EQ(result.out, "users:5 maxusers:6\n");
    }
}

TEST_F(EndToEnd, DefaultPortIs5121) {
    std::string error;
    Responder server;
    if (!open_responder(server, "127.0.0.9", 5121, error)) {
        GTEST_SKIP() << "port 5121 on 127.0.0.9 is taken: " << error;
    }
    const std::string reply = status_reply(1, 2);

    const ToolResult result = exchange({"127.0.0.9"}, server, &reply);
    close_responder(server);

    EXPECT_EQ(result.out, "users:1 maxusers:2\n");
    EXPECT_EQ(result.exit_status, 0);
}

TEST_F(EndToEnd, OnlyTheServerCanAnswer) {
    struct Case {
        const char* name;
        const char* spoofer_ip;
        bool same_port;
    };
    const Case cases[] = {
        {"another port on the server's address", "127.0.0.1", false},
        {"the server's port on another address", "127.0.0.2", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Responder& server = listen();
        Responder& spoofer = listen(c.spoofer_ip, c.same_port ? port_of(server) : 0);
        ToolProcess process;
        ASSERT_TRUE(start_tool(at(server), process));
        Datagram query;
        ASSERT_TRUE(receive_datagram(server, query, query_timeout)) << "no query arrived";

        // cppcheck-suppress danglingTempReference ; `spoofer` is an element of responders_
        ASSERT_TRUE(send_datagram(spoofer, query.from, status_reply(99, 99)));
        std::this_thread::sleep_for(milliseconds(200));
        ASSERT_TRUE(send_datagram(server, query.from, status_reply(12, 64)));
        const ToolResult result = finish_tool(process);

        EXPECT_EQ(result.out, "users:12 maxusers:64\n");
        EXPECT_EQ(result.err, "");
        EXPECT_EQ(result.exit_status, 0);
    }
}

TEST_F(EndToEnd, ClosedServerPortFailsTheReceiveAtOnce) {
    const ToolResult result = run_tool({"127.0.0.1", std::to_string(closed_loopback_port())});

    EXPECT_EQ(result.out, no_counts);
    EXPECT_EQ(result.err, "recvfrom failed.\n");
    EXPECT_EQ(result.exit_status, failure_status);
}

TEST_F(EndToEnd, SilentServerTimesOutAfterTenSeconds) {
    Responder& server = listen();
    ToolProcess process;
    ASSERT_TRUE(start_tool(at(server), process));
    Datagram query;
    ASSERT_TRUE(receive_datagram(server, query, query_timeout)) << "no query arrived";
    const steady_clock::time_point sent = steady_clock::now();

    const ToolResult result = finish_tool(process);

    expect_timed_out(result, sent);
    expect_no_further_query(server);
}

TEST_F(EndToEnd, FloodFromAnotherPortDoesNotStretchTheWait) {
    Responder& server = listen();
    const Responder& spoofer = listen();
    ToolProcess process;
    ASSERT_TRUE(start_tool(at(server), process));
    Datagram query;
    ASSERT_TRUE(receive_datagram(server, query, query_timeout)) << "no query arrived";
    const steady_clock::time_point sent = steady_clock::now();

    // Well-formed replies from the wrong port, every 20 ms, until the tool
    // ends or 15 seconds have passed.
    std::atomic<bool> tool_ended{false};
    std::thread flood([&] {
        const std::string fake = status_reply(99, 99);
        while (!tool_ended && steady_clock::now() - sent < seconds(15)) {
            send_datagram(spoofer, query.from, fake);
            std::this_thread::sleep_for(milliseconds(20));
        }
    });
    const ToolResult result = finish_tool(process);
    tool_ended = true;
    flood.join();

    expect_timed_out(result, sent);
}

TEST_F(EndToEnd, FailuresBeforeTheQueryReportZeroCounts) {
    const std::string long_label(64, 'a');
    struct Case {
        const char* name;
        std::vector<std::string> arguments;
        const char* err;
    };
    const Case cases[] = {
        {"a name the resolver refuses", {long_label + ".example"}, "Failed to resolve hostname.\n"},
        {"an address with no IPv4 entry", {"::1"}, "Failed to resolve hostname.\n"},
        {"port 0", {"127.0.0.1", "0"}, "sendto failed.\n"},
        // All ones reads as "no numeric address", so it is looked up, which gives
        // the broadcast address; the system refuses it to a socket not set for it.
        {"the all-ones address", {"255.255.255.255", "9"}, "sendto failed.\n"},
        {"port text without digits", {"127.0.0.1", "none"}, "sendto failed.\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);

        const ToolResult result = run_tool(c.arguments);

        EXPECT_EQ(result.out, no_counts);
        EXPECT_EQ(result.err, c.err);
        EXPECT_EQ(result.exit_status, failure_status);
    }
}

TEST_F(EndToEnd, WrongNumberOfArgumentsPrintsUsage) {
    const std::string usage =
        "Usage: " + invoked_program_name() + " <server-address> [server-port]\n";
    const std::vector<std::string> cases[] = {{}, {"127.0.0.1", "5121", "extra"}};
    for (const std::vector<std::string>& arguments : cases) {
        SCOPED_TRACE(std::to_string(arguments.size()) + " arguments");

        const ToolResult result = run_tool(arguments);

        EXPECT_EQ(result.out, no_counts);
        EXPECT_EQ(result.err, usage);
        EXPECT_EQ(result.exit_status, failure_status);
    }
}

TEST_F(EndToEnd, HelpAndVersionAloneAnswerWithoutAQuery) {
    const ToolResult help = run_tool({"--help"});
    EXPECT_EQ(help.out.rfind("Usage: status-query <server-address> [server-port]\n", 0), 0u)
        << help.out;
    EXPECT_NE(help.out.find("users:N maxusers:M"), std::string::npos);
    EXPECT_EQ(help.err, "");
    EXPECT_EQ(help.exit_status, 0);

    const ToolResult version = run_tool({"--version"});
    EXPECT_EQ(version.out, "status-query " STATUS_QUERY_VERSION "\n");
    EXPECT_EQ(version.err, "");
    EXPECT_EQ(version.exit_status, 0);
}

TEST_F(EndToEnd, OtherWordsWithHyphensAreServerAddressesAsBefore) {
    const std::vector<std::string> cases[] = {
        {"--help", "5121"}, {"--version", "--help"}, {"--verbose"}, {"-1"}, {"-h"}};
    for (const std::vector<std::string>& arguments : cases) {
        SCOPED_TRACE(arguments[0] + " with " + std::to_string(arguments.size() - 1) + " more");

        const ToolResult result = run_tool(arguments);

        EXPECT_EQ(result.out, no_counts);
        EXPECT_EQ(result.err, "Failed to resolve hostname.\n");
        EXPECT_EQ(result.exit_status, failure_status);
    }
}

TEST_F(EndToEnd, UsageWithoutAProgramNameUsesTheToolsName) {
    if (!runs_built_binary()) {
        GTEST_SKIP() << "an emulator supplies its own program name";
    }
    LaunchOptions options;
    options.without_program_name = true;

    const ToolResult result = run_tool({}, options);

    EXPECT_EQ(result.out, no_counts);
    EXPECT_EQ(result.err, "Usage: status-query <server-address> [server-port]\n");
    EXPECT_EQ(result.exit_status, failure_status);
}

TEST_F(EndToEnd, ReportLineThatCannotBeWrittenIsAFailure) {
    const StandardOutput outputs[] = {StandardOutput::closed, StandardOutput::full_device};
    const std::string reply = status_reply(12, 64);
    for (StandardOutput output : outputs) {
        SCOPED_TRACE(output == StandardOutput::closed ? "closed" : "full");
        Responder& server = listen();
        LaunchOptions options;
        options.output = output;

        const ToolResult result = exchange(at(server), server, &reply, options);

        EXPECT_EQ(result.err, "");
        EXPECT_EQ(result.exit_status, failure_status);
        expect_no_further_query(server);
    }
}

}  // namespace
