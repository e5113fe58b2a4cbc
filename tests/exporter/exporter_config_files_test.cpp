// The web configuration and the servers file as the exporter reads them:
// again when the web configuration changes, on SIGHUP and on POST /-/reload,
// keeping the last good one; and a file it cannot read refused at start and
// by --config.check.
#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <string>
#include <thread>

#include "support/exporter_web_fixture.h"

namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;
using std::chrono::steady_clock;

TEST_F(ExporterEndToEndWeb, ReadsTheFileAgainWhenItChangesAndKeepsTheLastGoodOne) {
    const std::string users = "basic_auth_users:\n  scraper: ";
    const std::string config = write_config(tls_section() + users + bcrypt_of("right") + "\n");
    start({"--web.config.file=" + config});
    const header_list right = {{"Authorization", basic("scraper:right")}};
    const header_list newer = {{"Authorization", basic("scraper:newer")}};
    ASSERT_EQ(https("/-/healthy", right).status, 200u);

    // A new password and a new certificate, seen without a restart.
    write_config("tls_server_config:\n  cert_file: rotated.crt\n  key_file: rotated.key\n" + users +
                 bcrypt_of("newer") + "\n");
    const auto changed = steady_clock::now();
    while (https("/-/healthy", newer).status != 200 &&
           steady_clock::now() - changed < seconds(10)) {
        std::this_thread::sleep_for(milliseconds(200));
    }
    EXPECT_EQ(https("/-/healthy", newer).status, 200u);
    EXPECT_EQ(https("/-/healthy", right).status, 401u);

    // A broken file keeps the settings in force, and says so.
    write_config("tls_server_config: [broken\n");
    ask_to_read_again();
    const std::string failed =
        "status_query_exporter_config_last_reload_successful{config=\"web\"} 0";
    const auto broken = steady_clock::now();
    while (!has_line(https("/metrics", newer).body, failed) &&
           steady_clock::now() - broken < seconds(10)) {
        std::this_thread::sleep_for(milliseconds(200));
    }
    const http_answer metrics = https("/metrics", newer);
    EXPECT_TRUE(has_line(metrics.body, failed)) << metrics.body;
    EXPECT_EQ(https("/-/healthy", newer).status, 200u);

    // POST /-/reload reads it again too.
    write_config(tls_section() + users + bcrypt_of("right") + "\n");
    const http_answer reloaded = https_request(exporter_.host, exporter_.port, "POST", "/-/reload",
                                               newer, {files->path("ca.crt"), "", "", 0, 0, ""});
    EXPECT_EQ(reloaded.status, 200u) << reloaded.body;
    EXPECT_EQ(https("/-/healthy", right).status, 200u);
    EXPECT_TRUE(has_line(https("/metrics", right).body,
                         "status_query_exporter_config_last_reload_successful{config=\"web\"} 1"));
}

// --config.check reads the files as a start does, so a reload can be refused
// before the exporter is told to read them.
TEST_F(ExporterEndToEndWeb, RefusesAFileItCannotReadAtStartAndWhenChecked) {
    struct Case {
        const char* name;
        std::string config;
        std::string servers;
        const char* error;
    };
    const std::string listed = "- targets: [127.0.0.1:5121]\n  labels: {site: eu}\n";
    const Case cases[] = {
        {"an unknown key", "tls_server_config:\n  certfile: x\n", listed, "has no key certfile"},
        {"a missing certificate", "tls_server_config:\n  cert_file: none.crt\n  key_file: x\n",
         listed, "cannot read cert_file"},
        {"a key of another certificate",
         "tls_server_config:\n  cert_file: server.crt\n  key_file: client.key\n", listed,
         "the key does not belong to the certificate"},
        {"a servers file that is no list of groups", tls_section(), "targets: [127.0.0.1]\n",
         "cannot read the servers file"},
        {"a listed server off the allow-list", tls_section(), "- targets: [192.0.2.7:5121]\n",
         "192.0.2.7:5121: not on the allow-list"},
    };
    const std::string servers = files->path("servers.yml");
    const auto run_with = [&](const Case& c, const std::string& first) {
        std::ofstream(servers) << c.servers;
        return run_exporter({first, "--web.config.file=" + write_config(c.config),
                             "--servers.file=" + servers, "--probe.allow=127.0.0.0/8"});
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        for (const char* first : {"--web.listen-address=127.0.0.1:0", "--config.check"}) {
            SCOPED_TRACE(first);
            const finished_run run = run_with(c, first);
            EXPECT_EQ(run.exit_status, 1);
            EXPECT_NE(run.err.find(c.error), std::string::npos) << run.err;
            EXPECT_EQ(run.err.find("listening on"), std::string::npos) << run.err;
        }
    }
    const finished_run good =
        run_with({"both files readable", tls_section(), listed, ""}, "--config.check");
    EXPECT_EQ(good.exit_status, 0);
    EXPECT_EQ(good.err, "");
}

}  // namespace
