// The exporter end to end with many pollers: requests for one target that
// share its datagram, the results answered from --probe.cache, the servers
// file behind /sd and the servers' page, read again when it changes, and
// every page under a route prefix, as a reverse proxy passes them on.
#include <signal.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "page_links.h"
#include "support/exporter_fixture.h"

namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;
using std::chrono::steady_clock;

class ExporterEndToEndShared : public ExporterEndToEnd {
  protected:
    // Waits until the exporter says `count` requests joined a probe under way.
    void await_shared(double count) {
        const auto began = steady_clock::now();
        while (sample_of(get("/metrics").body, "status_query_exporter_probes_shared_total") <
                   count &&
               steady_clock::now() - began < query_wait) {
            std::this_thread::sleep_for(milliseconds(20));
        }
        ASSERT_EQ(sample_of(get("/metrics").body, "status_query_exporter_probes_shared_total"),
                  count);
    }
};

TEST_F(ExporterEndToEndShared, RequestsForOneTargetShareItsDatagram) {
    start();
    const std::string reply = status_reply(12, 64);
    double shared = 0;
    for (const int requests : {2, 20}) {
        SCOPED_TRACE(requests);
        Responder& server = listen();
        Responder& other = listen();
        std::vector<std::future<http_answer>> answers;
        for (int i = 0; i < requests; ++i) {
            answers.push_back(get_later(probe_of(server)));
        }
        auto of_other = get_later(probe_of(other));
        Datagram query;
        ASSERT_TRUE(receive_datagram(server, query, query_wait));
        serve_one(other, &reply);  // another target has a datagram of its own
        shared += requests - 1;
        await_shared(shared);
        ASSERT_TRUE(send_datagram(server, query.from, reply));
        int own = 0;
        for (auto& answer : answers) {
            const http_answer got = answer.get();
            EXPECT_TRUE(has_line(got.body, "status_query_users 12")) << got.body;
            EXPECT_TRUE(has_line(got.body, "status_query_max_users 64")) << got.body;
            // The age of a shared result is how long ago its query left.
            const double age = sample_of(got.body, "status_query_result_age_seconds");
            EXPECT_GE(age, 0) << got.body;
            own += age == 0 ? 1 : 0;
        }
        EXPECT_EQ(own, 1) << "one request's probe, the others' shared";
        EXPECT_TRUE(has_line(of_other.get().body, "probe_success 1"));
        expect_quiet(server);
    }
    const std::string metrics = get("/metrics").body;
    EXPECT_EQ(sample_of(metrics, "status_query_exporter_probes_sent_total"), 4);
    EXPECT_TRUE(has_line(metrics, "status_query_exporter_probes_total{outcome=\"complete\"} 24"))
        << metrics;
}

TEST_F(ExporterEndToEndShared, ASharedProbeEndsAtTheLimitOfTheRequestThatBeganIt) {
    start();
    Responder& server = listen();
    auto brief = get_later(probe_of(server), {{"X-Prometheus-Scrape-Timeout-Seconds", "1.5"}});
    Datagram first;
    ASSERT_TRUE(receive_datagram(server, first, query_wait));
    auto patient = get_later(probe_of(server), {{"X-Prometheus-Scrape-Timeout-Seconds", "20"}});
    await_shared(1);
    const http_answer ended = brief.get();
    EXPECT_TRUE(has_line(ended.body, "status_query_failure{reason=\"timed_out\"} 1")) << ended.body;
    // The later request had time left when the shared probe ended with no
    // answer: it asks again, from a port of its own, and takes that answer.
    Datagram again;
    ASSERT_TRUE(receive_datagram(server, again, query_wait)) << "the joiner did not ask again";
    EXPECT_NE(again.from.sin_port, first.from.sin_port);
    const std::string reply = status_reply(12, 64);
    ASSERT_TRUE(send_datagram(server, again.from, reply));
    const http_answer got = patient.get();
    EXPECT_TRUE(has_line(got.body, "status_query_users 12")) << got.body;
    EXPECT_TRUE(has_line(got.body, "status_query_result_age_seconds 0")) << got.body;
    EXPECT_EQ(sample_of(get("/metrics").body, "status_query_exporter_probes_sent_total"), 2);

    // A request that joins with less time than the probe's first ends at
    // its own limit, the probe going on for the other.
    auto leader = get_later(probe_of(server), {{"X-Prometheus-Scrape-Timeout-Seconds", "20"}});
    Datagram query;
    ASSERT_TRUE(receive_datagram(server, query, query_wait));
    const auto joined = steady_clock::now();
    auto hasty = get_later(probe_of(server), {{"X-Prometheus-Scrape-Timeout-Seconds", "1.5"}});
    await_shared(2);
    EXPECT_TRUE(has_line(hasty.get().body, "status_query_failure{reason=\"timed_out\"} 1"));
    EXPECT_LT(steady_clock::now() - joined, seconds(5));
    ASSERT_EQ(leader.wait_for(milliseconds(0)), std::future_status::timeout);
    ASSERT_TRUE(send_datagram(server, query.from, reply));
    EXPECT_TRUE(has_line(leader.get().body, "status_query_users 12"));

    // A failure shared is that failure for each.
    const std::string closed = "/probe?target=127.0.0.1:" + std::to_string(closed_loopback_port());
    std::vector<std::future<http_answer>> answers;
    for (int i = 0; i < 5; ++i) {
        answers.push_back(get_later(closed));
    }
    for (auto& answer : answers) {
        const http_answer failed = answer.get();
        EXPECT_TRUE(has_line(failed.body, "probe_success 0")) << failed.body;
        EXPECT_NE(failed.body.find("status_query_failure{reason=\"receive_failed\"} 1"),
                  std::string::npos)
            << failed.body;
    }
    expect_quiet(server);
}

// Two pollers a round apart by less than their limit, as a high-availability
// pair of Prometheus servers often are, while a server is silent: each
// request that joins the other's probe asks again once that probe ends, so
// the server is asked every round and seen as soon as it answers again.
TEST_F(ExporterEndToEndShared, TwoPollersInsideEachOthersLimitSeeAServerAnswerAgainWithinARound) {
    start();
    Responder& server = listen();
    const auto began = steady_clock::now();
    const auto answers_from = began + milliseconds(3000);
    std::atomic<bool> over{false};
    std::thread stand_in([&] {
        const std::string reply = status_reply(12, 64);
        while (!over) {
            Datagram query;
            if (receive_datagram(server, query, milliseconds(50)) &&
                steady_clock::now() >= answers_from) {
                (void)send_datagram(server, query.from, reply);
            }
        }
    });
    constexpr auto round = milliseconds(1500);
    struct scrape {
        steady_clock::time_point at;
        bool success = false;
    };
    const auto poller = [&](milliseconds offset) {
        std::vector<scrape> scrapes;
        for (int i = 0; i < 6; ++i) {
            std::this_thread::sleep_until(began + offset + i * round);
            scrape one{steady_clock::now()};
            // A 1 s limit: the timeout less the 0.5 s offset.
            const http_answer got =
                get(probe_of(server), {{"X-Prometheus-Scrape-Timeout-Seconds", "1.5"}});
            one.success = has_line(got.body, "probe_success 1");
            scrapes.push_back(one);
        }
        return scrapes;
    };
    auto first = std::async(std::launch::async, poller, milliseconds(0));
    auto second = std::async(std::launch::async, poller, milliseconds(700));
    const std::vector<scrape> rounds[] = {first.get(), second.get()};
    over = true;
    stand_in.join();
    for (const std::vector<scrape>& scrapes : rounds) {
        for (const scrape& one : scrapes) {
            if (one.at >= answers_from + round) {
                EXPECT_TRUE(one.success)
                    << "a scrape " << std::chrono::duration<double>(one.at - answers_from).count()
                    << " s after the server answered again read it as down";
            }
        }
    }
}

TEST_F(ExporterEndToEndShared, AnswersFromTheCacheInsideItsWindowOnly) {
    start({"--probe.cache=1s"});
    Responder& server = listen();
    const std::string reply = status_reply(12, 64);
    EXPECT_TRUE(
        has_line(get_served(probe_of(server), server, &reply).body, "status_query_users 12"));
    const auto answered = steady_clock::now();

    const http_answer cached = get(probe_of(server));
    ASSERT_LT(steady_clock::now() - answered, milliseconds(900)) << "too slow to tell";
    EXPECT_TRUE(has_line(cached.body, "status_query_users 12")) << cached.body;
    EXPECT_FALSE(has_line(cached.body, "status_query_result_age_seconds 0")) << cached.body;
    expect_quiet(server);
    EXPECT_EQ(sample_of(get("/metrics").body, "status_query_exporter_probes_cached_total"), 1);

    std::this_thread::sleep_until(answered + milliseconds(1100));
    const std::string newer = status_reply(13, 64);
    EXPECT_TRUE(
        has_line(get_served(probe_of(server), server, &newer).body, "status_query_users 13"));
    EXPECT_EQ(sample_of(get("/metrics").body, "status_query_exporter_probes_sent_total"), 2);
}

// A result is as old as its query: a silent server's failure, known only at
// the probe's end, answers for the cache counted from when its query left.
TEST_F(ExporterEndToEndShared, TheCacheCountsAResultsAgeFromItsQuery) {
    start({"--probe.cache=2s"});
    Responder& server = listen();
    const auto asked = steady_clock::now();
    const http_answer silent = get_served(probe_of(server), server, nullptr,
                                          {{"X-Prometheus-Scrape-Timeout-Seconds", "1.5"}});
    EXPECT_TRUE(has_line(silent.body, "status_query_failure{reason=\"timed_out\"} 1"));

    std::this_thread::sleep_until(asked + milliseconds(1500));
    const http_answer cached = get(probe_of(server));
    EXPECT_TRUE(has_line(cached.body, "status_query_failure{reason=\"timed_out\"} 1"));
    const double age = sample_of(cached.body, "status_query_result_age_seconds");
    EXPECT_GE(age, 1.4) << cached.body;
    EXPECT_LT(age, 2.0) << cached.body;
    expect_quiet(server);

    // 2.3 s after the query, 1.3 s after the probe ended: a new query.
    std::this_thread::sleep_until(asked + milliseconds(2300));
    const std::string reply = status_reply(12, 64);
    EXPECT_TRUE(
        has_line(get_served(probe_of(server), server, &reply).body, "status_query_users 12"));
}

// A folder of the test's own for its servers file.
class ExporterEndToEndServers : public ExporterEndToEnd {
  protected:
    void SetUp() override {
        folder_ = std::filesystem::path(testing::TempDir()) /
                  ("servers-" + std::to_string(getpid()) + "-" +
                   testing::UnitTest::GetInstance()->current_test_info()->name());
        std::filesystem::create_directories(folder_);
    }
    void TearDown() override {
        ExporterEndToEnd::TearDown();
        std::error_code ignored;
        std::filesystem::remove_all(folder_, ignored);
    }

    // Writes the servers file whole, as a configuration tool would.
    std::string write_servers(const std::string& text) {
        const std::filesystem::path file = folder_ / "servers.yml";
        std::ofstream(file.string() + ".new") << text;
        std::filesystem::rename(file.string() + ".new", file);
        return file.string();
    }

    // Waits until `path` answers with `body`, at most ten seconds.
    bool answers_in_time(const std::string& path, const std::string& body) {
        const auto began = steady_clock::now();
        while (get(path).body != body && steady_clock::now() - began < seconds(10)) {
            std::this_thread::sleep_for(milliseconds(100));
        }
        return get(path).body == body;
    }

    std::filesystem::path folder_;
};

TEST_F(ExporterEndToEndServers, ServesTheFileAtSdAndSeesItChange) {
    start();
    EXPECT_EQ(get("/sd").status, 404u);
    stop();

    const std::string file = write_servers(
        "- targets: [127.0.0.1:27960, game.example.org]\n  labels: {site: eu}\n"
        "- targets: [\"[::1]:7777\"]\n");
    start({"--servers.file=" + file});
    const http_answer sd = get("/sd");
    EXPECT_EQ(sd.status, 200u);
    EXPECT_EQ(sd.content_type, "application/json");
    EXPECT_EQ(sd.body,
              "[\n"
              "  {\"targets\": [\"127.0.0.1:27960\", \"game.example.org:5121\"], \"labels\": "
              "{\"site\": \"eu\"}},\n"
              "  {\"targets\": [\"[::1]:7777\"], \"labels\": {}}\n"
              "]\n");

    // Seen without a restart.
    write_servers("[{\"targets\": [\"127.0.0.2:1\"], \"labels\": {\"site\": \"us\"}}]\n");
    const std::string changed =
        "[\n  {\"targets\": [\"127.0.0.2:1\"], \"labels\": {\"site\": \"us\"}}\n]\n";
    EXPECT_TRUE(answers_in_time("/sd", changed)) << get("/sd").body;
    EXPECT_TRUE(
        has_line(get("/metrics").body,
                 "status_query_exporter_config_last_reload_successful{config=\"servers\"} 1"));

    // A file that fails to read keeps the list, and says so.
    write_servers("- targets: [\"http://127.0.0.3\"]\n");
    ask_to_read_again();
    const std::string gauge =
        "status_query_exporter_config_last_reload_successful{config=\"servers\"} 0";
    const auto began = steady_clock::now();
    while (!has_line(get("/metrics").body, gauge) && steady_clock::now() - began < seconds(10)) {
        std::this_thread::sleep_for(milliseconds(100));
    }
    EXPECT_TRUE(has_line(get("/metrics").body, gauge));
    EXPECT_EQ(get("/sd").body, changed);
    const std::string log = stop_reading_log();
    EXPECT_NE(log.find("servers.yml: group 1, target http://127.0.0.3"), std::string::npos) << log;
}

TEST_F(ExporterEndToEndServers, RefusesAtStartAFileItCannotReadOrTheAllowListRefuses) {
    struct Case {
        const char* name;
        std::string text;
        std::vector<std::string> flags;
        const char* error;
    };
    const Case cases[] = {
        {"outside the allow-list",
         "- targets: [127.0.0.1:1, 10.0.0.1:1]\n",
         {"--probe.allow=127.0.0.0/8"},
         "target 10.0.0.1:1: not on the allow-list"},
        {"a bad label", "- targets: [127.0.0.1:1]\n  labels: {a-b: c}\n", {}, "label a-b"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<std::string> arguments = {"--web.listen-address=127.0.0.1:0",
                                              "--servers.file=" + write_servers(c.text)};
        arguments.insert(arguments.end(), c.flags.begin(), c.flags.end());
        const finished_run run = run_exporter(arguments);
        EXPECT_NE(run.exit_status, 0);
        EXPECT_NE(run.err.find(c.error), std::string::npos) << run.err;
        EXPECT_EQ(run.err.find("listening on"), std::string::npos) << run.err;
    }
    const finished_run missing = run_exporter(
        {"--web.listen-address=127.0.0.1:0", "--servers.file=" + (folder_ / "none.yml").string()});
    EXPECT_NE(missing.exit_status, 0);
    EXPECT_NE(missing.err.find("cannot read"), std::string::npos) << missing.err;
}

TEST_F(ExporterEndToEndServers, ThePageProbesAServerOnlyWhenItsResultIsOld) {
    Responder& live = listen();
    Responder& silent = listen();
    const std::string live_target = "127.0.0.1:" + std::to_string(port_of(live));
    const std::string silent_target = "127.0.0.1:" + std::to_string(port_of(silent));
    start({"--servers.file=" + write_servers("- targets: [" + live_target + ", " + silent_target +
                                             "]\n  labels: {site: \"<eu>\"}\n")});
    const http_answer first = get("/");
    EXPECT_EQ(first.content_type, "text/html; charset=utf-8");
    EXPECT_NE(first.body.find(">" + live_target + "<"), std::string::npos) << first.body;
    EXPECT_NE(first.body.find("site=&lt;eu&gt;"), std::string::npos) << first.body;

    // The first look probes each server once, and the next shows what came.
    const std::string reply = status_reply(12, 64);
    serve_one(live, &reply);
    serve_one(silent, nullptr);
    const auto began = steady_clock::now();
    while (get("/").body.find("12 of 64") == std::string::npos &&
           steady_clock::now() - began < seconds(10)) {
        std::this_thread::sleep_for(milliseconds(100));
    }
    for (int look = 0; look < 5; ++look) {
        EXPECT_NE(get("/").body.find("12 of 64"), std::string::npos);
    }
    expect_quiet(live);
    expect_quiet(silent);
    EXPECT_EQ(sample_of(get("/metrics").body, "status_query_exporter_probes_sent_total"), 2);
}

// A stand-in server that answers every query with its counts, on a thread
// of its own, until it goes.
class answering_stand_in {
  public:
    explicit answering_stand_in(Responder& server)
        : thread_([this, &server] {
              const std::string reply = status_reply(12, 64);
              while (!over_) {
                  Datagram query;
                  if (receive_datagram(server, query, milliseconds(50))) {
                      (void)send_datagram(server, query.from, reply);
                  }
              }
          }) {}
    ~answering_stand_in() {
        over_ = true;
        thread_.join();
    }
    answering_stand_in(const answering_stand_in&) = delete;
    answering_stand_in& operator=(const answering_stand_in&) = delete;

  private:
    std::atomic<bool> over_{false};
    std::thread thread_;
};

TEST_F(ExporterEndToEndServers,
       TheFirstLookShowsWhatAnswersAtOnceAndRefreshesSoonWhileAnyIsPending) {
    Responder& live = listen();
    Responder& silent = listen();
    const answering_stand_in answering(live);
    const std::string live_target = "127.0.0.1:" + std::to_string(port_of(live));
    const std::string silent_target = "127.0.0.1:" + std::to_string(port_of(silent));
    start({"--servers.file=" +
           write_servers("- targets: [" + silent_target + ", " + live_target + "]\n")});
    const std::string page = get("/").body;
    EXPECT_NE(page.find("12 of 64"), std::string::npos) << page;
    EXPECT_NE(page.find("1 server answers"), std::string::npos) << page;
    EXPECT_NE(page.find("content=\"2\""), std::string::npos) << "a pending server: " << page;
}

// A list far longer than the probes in flight: the page's refreshes take a
// share of the places, the other pages and probes go on, and SIGTERM ends
// the exporter at once.
TEST_F(ExporterEndToEndServers, ALongListNeitherWedgesTheExporterNorFloodsTheServers) {
    Responder& silent = listen("0.0.0.0");
    const std::string port = std::to_string(port_of(silent));
    std::string text = "- targets:\n";
    for (int i = 0; i < 200000; ++i) {
        text += "  - 127." + std::to_string(1 + i / 65536) + "." + std::to_string(i / 256 % 256) +
                "." + std::to_string(i % 256) + ":" + port + "\n";
    }
    start({"--servers.file=" + write_servers(text), "--probe.max-in-flight=64"});
    const http_answer page = get("/");
    EXPECT_EQ(page.status, 200u);
    EXPECT_NE(page.body.find("200000 servers listed; shown: 1000"), std::string::npos)
        << page.body.substr(0, 2000);
    // At most an eighth of the 64 places, each a silent server's 10 s.
    int datagrams = 0;
    for (Datagram query; receive_datagram(silent, query, milliseconds(500));) {
        ++datagrams;
    }
    EXPECT_LE(datagrams, 8);
    EXPECT_GE(datagrams, 1);
    const auto began = steady_clock::now();
    EXPECT_EQ(get("/metrics").status, 200u);
    Responder& other = listen();
    const std::string reply = status_reply(12, 64);
    EXPECT_TRUE(has_line(get_served(probe_of(other), other, &reply).body, "status_query_users 12"));
    EXPECT_LT(steady_clock::now() - began, seconds(5));
    const auto stopping = steady_clock::now();
    const int status = stop();
    EXPECT_LT(steady_clock::now() - stopping, seconds(6));
    if (!runs_under_wine()) {
        EXPECT_EQ(status, 0);  // Wine ends a Windows program on SIGTERM
    }
}

TEST_F(ExporterEndToEndServers, ServesEveryPageUnderTheRoutePrefixAndLinksUnderTheExternalUrl) {
    Responder& server = listen();
    const std::string target = "127.0.0.1:" + std::to_string(port_of(server));
    const std::string file = write_servers("- targets: [" + target + "]\n");
    // A proxy that passes /sq/ on as it is: the prefix is the URL's path.
    start({"--servers.file=" + file, "--web.external-url=https://mon.example.org/sq/"});
    auto probed = get_later("/sq" + probe_of(server));
    const std::string reply = status_reply(12, 64);
    serve_one(server, &reply);
    EXPECT_TRUE(has_line(probed.get().body, "status_query_users 12"));
    EXPECT_EQ(get("/sq/sd").body, "[\n  {\"targets\": [\"" + target + "\"], \"labels\": {}}\n]\n");
    for (const char* path : {"/sq/metrics", "/sq/-/healthy", "/sq/-/ready"}) {
        EXPECT_EQ(get(path).status, 200u) << path;
    }
    EXPECT_EQ(http_request(exporter_.host, exporter_.port, "POST", "/sq/-/reload").status, 200u);
    // The page links under the prefix; its server's result is fresh from the
    // probe above, so the page sends nothing.
    const http_answer page = get("/sq/");
    EXPECT_EQ(page.status, 200u);
    EXPECT_NE(page.body.find(target), std::string::npos) << page.body;
    EXPECT_EQ(links_of(page.body), (std::vector<std::string>{"/sq/metrics", "/sq/sd"}));
    for (const char* path : {"/", "/sq"}) {
        const http_answer moved = get(path);
        EXPECT_EQ(moved.status, 302u) << path;
        EXPECT_EQ(moved.field("Location"), "/sq/") << path;
    }
    // Outside the prefix nothing is served, and nothing sent.
    const http_answer outside = get(probe_of(server));
    EXPECT_EQ(outside.status, 404u);
    EXPECT_EQ(outside.body.rfind("no page here: the exporter serves /sq/, /sq/metrics,", 0), 0u)
        << outside.body;
    EXPECT_EQ(get("/sd").status, 404u);
    expect_quiet(server);
    EXPECT_NE(stop_reading_log().find("msg=\"serving the pages under a prefix\" "
                                      "route_prefix=/sq external_url=https://mon.example.org/sq"),
              std::string::npos);

    // A proxy that takes /sq/ off: served at the root, linked under /sq.
    start({"--web.external-url=https://mon.example.org/sq/", "--web.route-prefix=/"});
    const http_answer index = get("/");
    EXPECT_EQ(index.status, 200u);
    EXPECT_EQ(links_of(index.body), (std::vector<std::string>{"/sq/metrics", "/sq/probe"}));
    EXPECT_NE(index.body.find("https://mon.example.org/sq/probe?target=HOST[:PORT]"),
              std::string::npos)
        << index.body;
    EXPECT_EQ(get("/metrics").status, 200u);
    EXPECT_EQ(get("/sq/metrics").status, 404u);
}

}  // namespace
