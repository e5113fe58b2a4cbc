// The exporter end to end with many pollers: requests for one target that
// share its datagram, the results answered from --probe.cache, and the
// servers file behind /sd and the servers' page, read again when it changes.
#include <signal.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "exporter_fixture.h"

namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;
using std::chrono::steady_clock;

// The value of an unlabelled sample on a metrics page, or -1.
double sample_of(const std::string& page, const std::string& name) {
    const std::string start = "\n" + name + " ";
    const std::size_t at = ("\n" + page).find(start);
    return at == std::string::npos ? -1 : std::stod(page.substr(at + start.size() - 1));
}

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
        for (auto& answer : answers) {
            const http_answer got = answer.get();
            EXPECT_TRUE(has_line(got.body, "status_query_users 12")) << got.body;
            EXPECT_TRUE(has_line(got.body, "status_query_max_users 64")) << got.body;
        }
        EXPECT_TRUE(has_line(of_other.get().body, "probe_success 1"));
        expect_quiet(server);
    }
    const std::string metrics = get("/metrics").body;
    EXPECT_EQ(sample_of(metrics, "status_query_exporter_probes_sent_total"), 4);
    EXPECT_TRUE(has_line(metrics, "status_query_exporter_probes_total{outcome=\"complete\"} 24"))
        << metrics;
}

TEST_F(ExporterEndToEndShared, EachRequestEndsAtItsOwnLimitAndTakesTheSharedFailure) {
    start();
    Responder& server = listen();
    auto brief = get_later(probe_of(server), {{"X-Prometheus-Scrape-Timeout-Seconds", "1"}});
    Datagram query;
    ASSERT_TRUE(receive_datagram(server, query, query_wait));
    auto patient = get_later(probe_of(server), {{"X-Prometheus-Scrape-Timeout-Seconds", "20"}});
    await_shared(1);
    const http_answer first = brief.get();
    EXPECT_TRUE(has_line(first.body, "status_query_failure{reason=\"timed_out\"} 1")) << first.body;
    ASSERT_EQ(patient.wait_for(milliseconds(0)), std::future_status::timeout)
        << "the longer wait ended with the shorter";
    // The probe goes on for the one still waiting, which takes the reply.
    const std::string reply = status_reply(12, 64);
    ASSERT_TRUE(send_datagram(server, query.from, reply));
    EXPECT_TRUE(has_line(patient.get().body, "status_query_users 12"));

    // A failure shared is that failure for each.
    const std::string closed = "/probe?target=127.0.0.1:" + std::to_string(closed_loopback_port());
    std::vector<std::future<http_answer>> answers;
    for (int i = 0; i < 5; ++i) {
        answers.push_back(get_later(closed));
    }
    for (auto& answer : answers) {
        const http_answer got = answer.get();
        EXPECT_TRUE(has_line(got.body, "probe_success 0")) << got.body;
        EXPECT_NE(got.body.find("status_query_failure{reason=\"receive_failed\"} 1"),
                  std::string::npos)
            << got.body;
    }
    expect_quiet(server);
}

TEST_F(ExporterEndToEndShared, AnswersFromTheCacheInsideItsWindowOnly) {
    start({"--probe.cache=1s"});
    Responder& server = listen();
    const std::string reply = status_reply(12, 64);
    auto first = get_later(probe_of(server));
    serve_one(server, &reply);
    EXPECT_TRUE(has_line(first.get().body, "status_query_users 12"));
    const auto answered = steady_clock::now();

    const http_answer cached = get(probe_of(server));
    ASSERT_LT(steady_clock::now() - answered, milliseconds(900)) << "too slow to tell";
    EXPECT_TRUE(has_line(cached.body, "status_query_users 12")) << cached.body;
    expect_quiet(server);
    EXPECT_EQ(sample_of(get("/metrics").body, "status_query_exporter_probes_cached_total"), 1);

    std::this_thread::sleep_until(answered + milliseconds(1100));
    auto later = get_later(probe_of(server));
    const std::string newer = status_reply(13, 64);
    serve_one(server, &newer);
    EXPECT_TRUE(has_line(later.get().body, "status_query_users 13"));
    EXPECT_EQ(sample_of(get("/metrics").body, "status_query_exporter_probes_sent_total"), 2);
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

}  // namespace
