// The exporter's log: both formats at the level asked, every line whole, a
// timed-out probe's address; and the log flags it refuses, with what the
// build cannot do.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "support/exporter_fixture.h"

namespace {

TEST_F(ExporterEndToEnd, LogsInBothFormatsAtTheLevelAsked) {
    struct Case {
        const char* flags;
        const char* start;    // how every line opens
        const char* end;      // and ends
        const char* refusal;  // the debug record of a refused request
        const char* failure;  // and of a failed probe
        const char* address;  // its address, before the port
        bool debug;
    };
    const Case cases[] = {
        {"--log.format=logfmt", "ts=", "", "level=debug msg=\"refused a request\" method=GET",
         "level=debug msg=\"probe failed\" target=127.0.0.1:", "address=127.0.0.1:", true},
        {"--log.format=json", "{\"ts\":\"", "}",
         "\"level\":\"debug\",\"msg\":\"refused a request\",\"method\":\"GET\"",
         "\"level\":\"debug\",\"msg\":\"probe failed\",\"target\":\"127.0.0.1:",
         "\"address\":\"127.0.0.1:", true},
        {"--log.format=logfmt", "ts=", "", "msg=\"refused a request\"", "msg=\"probe failed\"",
         "address=127.0.0.1:", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.flags) + (c.debug ? " at debug" : " at info"));
        start({c.flags, c.debug ? "--log.level=debug" : "--log.level=info"});
        EXPECT_EQ(get("/nothing").status, 404u);
        Responder& silent = listen();
        (void)get(probe_of(silent), {{"X-Prometheus-Scrape-Timeout-Seconds", "1"}});
        const std::string log = stop_reading_log();
        EXPECT_EQ(log.find(c.refusal) != std::string::npos, c.debug) << log;
        EXPECT_EQ(log.find(c.failure) != std::string::npos, c.debug) << log;
        // A probe that timed out names the address it waited on.
        const std::string address = std::string(c.address) + std::to_string(port_of(silent));
        EXPECT_EQ(log.find(address) != std::string::npos, c.debug) << log;
        std::size_t begin = 0;
        while (begin < log.size()) {
            const std::size_t end = log.find('\n', begin);
            const std::string line =
                log.substr(begin, end == std::string::npos ? std::string::npos : end - begin);
            EXPECT_EQ(line.rfind(c.start, 0), 0u) << line;
            EXPECT_EQ(line.substr(line.size() - std::strlen(c.end)), c.end) << line;
            begin = end == std::string::npos ? log.size() : end + 1;
        }
    }
}

TEST(ExporterCommandLine, RefusesBadLogFlagsAndWhatTheBuildCannotDo) {
    for (const char* flag : {"--log.level=trace", "--log.format=text", "--web.config.file="}) {
        SCOPED_TRACE(flag);
        const finished_run run = run_exporter({flag});
        EXPECT_EQ(run.exit_status, 2);
        EXPECT_EQ(run.err.find('\n'), run.err.size() - 1) << run.err;
    }
    if (runs_under_wine()) {
        const finished_run socket = run_exporter({"--web.systemd-socket"});
        EXPECT_EQ(socket.exit_status, 2);
        EXPECT_NE(socket.err.find("--web.systemd-socket is for Linux"), std::string::npos)
            << socket.err;
    }
}

}  // namespace
