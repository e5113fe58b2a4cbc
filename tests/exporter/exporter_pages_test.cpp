// The pages that need no web configuration, on both builds: the health
// pages, a probe's debug page (its log, its lookup's time, shared like any
// other probe) and the process metrics.
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "support/exporter_fixture.h"

namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;
using std::chrono::steady_clock;

// The test drives one exporter through its health pages, two single probes and five identical
// debug probes at once, then reads the totals that these leave behind. The order matters, because
// the counters at the end add up every probe made before them. The five requests run in the
// background while this thread holds back the server's reply, so that all of them can join one
// probe.
TEST_F(ExporterEndToEnd, ServesTheHealthPagesTheDebugPageAndTheProcessMetrics) {
    start();
    for (const char* page : {"/-/healthy", "/-/ready"}) {
        const http_answer answer = get(page);
        EXPECT_EQ(answer.status, 200u) << page;
        EXPECT_NE(answer.body.find("status-query-exporter is"), std::string::npos) << page;
    }
    // A GET of the reload page gets 405 and not 404: the page exists but does not take this
    // method.
    EXPECT_EQ(get("/-/reload").status, 405u);

    Responder& server = listen();
    const std::string reply = status_reply(12, 64);
    const http_answer page =
        get_served(probe_of(server, "localhost") + "&debug=true", server, &reply);
    EXPECT_EQ(page.content_type, "text/plain; charset=utf-8");
    // The bytes 42 4e 58 49 are the query BNXI in hexadecimal.
    for (const char* part : {"Logs for the probe:", "msg=\"looked the name up\" address=127.0.0.1",
                             "bytes=\"42 4e 58 49\"", "msg=\"received a reply\" length=12",
                             "msg=\"probe succeeded\" outcome=complete",
                             "Metrics that would have been returned:", "\nstatus_query_users 12\n",
                             "\nprobe_dns_lookup_time_seconds "}) {
        EXPECT_NE(page.body.find(part), std::string::npos) << part << "\n" << page.body;
    }
    EXPECT_EQ(
        get_served(probe_of(server), server, &reply).body.find("probe_dns_lookup_time_seconds"),
        std::string::npos)
        << "a lookup time for an address";
    // Debug probes are probes like any other: counted, and shared.
    std::vector<std::future<http_answer>> debugs;
    // The first request sends the query and the other four join it, so the shared total reaches 4.
    for (int i = 0; i < 5; ++i) {
        debugs.push_back(get_later(probe_of(server) + "&debug=true"));
    }
    Datagram query;
    ASSERT_TRUE(receive_datagram(server, query, query_wait));
    const auto waited = steady_clock::now();
    // The reply must wait until all four have joined; a request that came after it would start a
    // probe of its own and send a second query.
    while (get("/metrics").body.find("\nstatus_query_exporter_probes_shared_total 4\n") ==
               std::string::npos &&
           steady_clock::now() - waited < query_wait) {
        std::this_thread::sleep_for(milliseconds(20));
    }
    ASSERT_TRUE(send_datagram(server, query.from, reply));
    for (auto& later : debugs) {
        EXPECT_NE(later.get().body.find("\nstatus_query_users 12\n"), std::string::npos);
    }
    expect_quiet(server);

    const std::string metrics = get("/metrics").body;
    // Reads one sample by name from the page fetched above, so all the values come from the same
    // moment.
    const auto value = [&metrics](const std::string& name) { return sample_of(metrics, name); };
    const double now = static_cast<double>(
        std::chrono::duration_cast<seconds>(std::chrono::system_clock::now().time_since_epoch())
            .count());
    EXPECT_GE(value("process_cpu_seconds_total"), 0);
    EXPECT_GT(value("process_resident_memory_bytes"), 1e6);
    EXPECT_NEAR(value("process_start_time_seconds"), now, 120);
    // Three probes went out: one by name, one by address and one for the five debug requests.
    EXPECT_EQ(value("status_query_exporter_probes_sent_total"), 3);
    EXPECT_EQ(value("status_query_exporter_probes_shared_total"), 4);
    // Wine counts neither a process's handles nor its private bytes.
    if (!runs_under_wine()) {
        EXPECT_GT(value("process_open_fds"), 2);
        EXPECT_GT(value("process_virtual_memory_bytes"), value("process_resident_memory_bytes"));
        EXPECT_GE(value("process_max_fds"), value("process_open_fds"));
    }
}

}  // namespace
