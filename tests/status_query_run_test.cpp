// The run's order of steps and its messages, against a scripted exchange.
// The scripted exchange can fail in ways a real one seldom can on demand
// (no socket, no event), and on every platform.
#include <gtest/gtest.h>

#include <algorithm>
#include <iterator>
#include <string>
#include <vector>

#include "support/reply_bytes.h"
#include "support/scripted_exchange.h"
#include "tool/status_query.h"

namespace {

struct RunResult {
    int status;
    std::string out;
    std::string err;
};

RunResult run(std::vector<std::string> words) {
    exchange_record = ExchangeRecord{};
    std::vector<char*> argv;
    std::transform(words.begin(), words.end(), std::back_inserter(argv),
                   [](std::string& word) { return word.data(); });
    argv.push_back(nullptr);
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    const int status = run_status_query(static_cast<int>(words.size()), argv.data());
    std::string out = testing::internal::GetCapturedStdout();
    return {status, out, testing::internal::GetCapturedStderr()};
}

TEST(StatusQueryRun, CompleteExchangeSendsTheQueryOnceAndReportsBothCounts) {
    exchange_script = ExchangeScript{};
    exchange_script.reply = status_reply(12, 64);

    const RunResult result = run({"status-query", "server.example"});

    EXPECT_EQ(exchange_record.calls, "LSRQWV");
    EXPECT_EQ(exchange_record.resolved_text, "server.example");
    EXPECT_EQ(exchange_record.lookup_ms, 10000);
    EXPECT_EQ(exchange_record.sent_address, exchange_script.resolved_address);
    EXPECT_EQ(exchange_record.sent_port, 5121);
    EXPECT_EQ(exchange_record.sent_bytes, "BNXI");
    EXPECT_EQ(exchange_record.wait_ms, 10000);
    EXPECT_EQ(exchange_record.receive_capacity, 1500u);
    EXPECT_EQ(result.out, "users:12 maxusers:64\n");
    EXPECT_EQ(result.err, "");
    EXPECT_EQ(result.status, 0);
}

TEST(StatusQueryRun, GivenPortReachesTheSend) {
    exchange_script = ExchangeScript{};
    exchange_script.reply = status_reply(1, 2);

    run({"status-query", "127.0.0.1", "-1"});

    EXPECT_EQ(exchange_record.sent_port, 65535);
}

TEST(StatusQueryRun, FirstFailingStepWritesItsMessageAndTheRunGoesToTheReport) {
    struct Case {
        const char* name;
        void (*script)(ExchangeScript&);
        const char* calls;
        const char* err;
        const char* out;
    };
    const Case cases[] = {
        {"no socket", [](ExchangeScript& s) { s.socket_made = false; }, "LS",
         "Failed to create socket.\n", "users:0 maxusers:0\n"},
        {"no address", [](ExchangeScript& s) { s.address_resolved = false; }, "LSR",
         "Failed to resolve hostname.\n", "users:0 maxusers:0\n"},
        {"query not sent", [](ExchangeScript& s) { s.query_sent = false; }, "LSRQ",
         "sendto failed.\n", "users:0 maxusers:0\n"},
        {"no event", [](ExchangeScript& s) { s.wait_failure = status_outcome::event_not_created; },
         "LSRQW", "Failed to create event.\n", "users:0 maxusers:0\n"},
        {"event not tied to the socket",
         [](ExchangeScript& s) { s.wait_failure = status_outcome::event_not_selected; }, "LSRQW",
         "WSAEventSelect failed.\n", "users:0 maxusers:0\n"},
        {"no answer in time", [](ExchangeScript& s) { s.wait_failure = status_outcome::timed_out; },
         "LSRQW", "Timed out.\n", "users:0 maxusers:0\n"},
        {"receive failed", [](ExchangeScript& s) { s.reply_received = false; }, "LSRQWV",
         "recvfrom failed.\n", "users:0 maxusers:0\n"},
        {"reply without max user count",
         [](ExchangeScript& s) { s.reply = status_reply(12, 64).substr(0, 11); }, "LSRQWV",
         "Malformed packet (no max user count)\n", "users:12 maxusers:0\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        exchange_script = ExchangeScript{};
        exchange_script.reply = status_reply(1, 2);
        c.script(exchange_script);

        const RunResult result = run({"status-query", "127.0.0.1", "5121"});

        EXPECT_EQ(exchange_record.calls, c.calls);
        EXPECT_EQ(result.err, c.err);
        EXPECT_EQ(result.out, c.out);
        EXPECT_EQ(result.status, -1);
    }
}

TEST(StatusQueryRun, UsageNamesTheProgramAsInvoked) {
    struct Case {
        std::vector<std::string> words;
        const char* err;
    };
    const Case cases[] = {
        {{"./bin/status-query"}, "Usage: ./bin/status-query <server-address> [server-port]\n"},
        {{"sq", "a", "b", "c"}, "Usage: sq <server-address> [server-port]\n"},
        {{}, "Usage: status-query <server-address> [server-port]\n"},
        {{""}, "Usage: status-query <server-address> [server-port]\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.err);
        exchange_script = ExchangeScript{};

        const RunResult result = run(c.words);

        EXPECT_EQ(exchange_record.calls, "L");
        EXPECT_EQ(result.err, c.err);
        EXPECT_EQ(result.out, "users:0 maxusers:0\n");
        EXPECT_EQ(result.status, -1);
    }
}

}  // namespace
