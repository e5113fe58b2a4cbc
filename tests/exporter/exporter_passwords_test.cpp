// The exporter's basic authentication: every path behind the password over
// TLS, each bcrypt prefix, and a right password let in through a flood of
// wrong ones.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "support/exporter_web_fixture.h"

namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;

TEST_F(ExporterEndToEndWeb, ServesTlsWithPasswordsOnEveryPath) {
    const std::string config =
        write_config(tls_section() + "basic_auth_users:\n  scraper: " + bcrypt_of("right") + "\n");
    const std::string servers = files->path("servers.yml");
    std::ofstream(servers) << "[]\n";
    start({"--web.config.file=" + config, "--servers.file=" + servers});
    Responder& server = listen();
    for (const std::string& target :
         {std::string("/metrics"), std::string("/-/healthy"), std::string("/-/ready"),
          std::string("/"), std::string("/sd"), probe_of(server)}) {
        SCOPED_TRACE(target);
        struct Case {
            const char* credentials;  // null: no Authorization field
            unsigned status;
        };
        const Case cases[] = {
            {nullptr, 401},
            {"scraper:wrong", 401},
            {"stranger:right", 401},
            {"scraper:right", 200},
        };
        for (const Case& c : cases) {
            header_list headers;
            if (c.credentials != nullptr) {
                headers.emplace_back("Authorization", basic(c.credentials));
            }
            if (target.rfind("/probe", 0) == 0 && c.status == 200) {
                auto answer =
                    std::async(std::launch::async, [&] { return https(target, headers); });
                const std::string reply = status_reply(12, 64);
                serve_one(server, &reply);
                EXPECT_TRUE(has_line(answer.get().body, "status_query_users 12"));
                continue;
            }
            const http_answer page = https(target, headers);
            EXPECT_EQ(page.status, c.status)
                << (c.credentials ? c.credentials : "none") << ": " << page.body;
            if (c.status == 401) {
                EXPECT_EQ(page.field("WWW-Authenticate").rfind("Basic ", 0), 0u);
            }
        }
    }
    expect_quiet(server);  // no probe was sent for a refused request
    // Plain HTTP to the TLS port is told to use HTTPS, and served nothing.
    const http_answer plain = get("/metrics");
    EXPECT_EQ(plain.status, 400u);
    EXPECT_NE(plain.body.find("this port serves HTTPS"), std::string::npos) << plain.body;
}

// htpasswd writes $2y$, Python's bcrypt $2b$, older tools $2a$: each is a
// hash of its own to libcrypt, which takes only those it was built with.
TEST_F(ExporterEndToEndWeb, TakesEveryBcryptPrefix) {
    const char* const prefixes[] = {"$2a$", "$2b$", "$2y$"};
    std::string users = "basic_auth_users:\n";
    for (const char* prefix : prefixes) {
        const std::string hash = bcrypt_of("right", prefix);
        ASSERT_EQ(hash.rfind(prefix, 0), 0u) << hash;
        users += "  scraper" + std::string(prefix).substr(2, 1) + ": " + hash + "\n";
    }
    start({"--web.config.file=" + write_config(tls_section() + users)});
    for (const char* prefix : prefixes) {
        const std::string user = "scraper" + std::string(prefix).substr(2, 1);
        SCOPED_TRACE(user);
        EXPECT_EQ(https("/-/healthy", {{"Authorization", basic(user + ":right")}}).status, 200u);
        EXPECT_EQ(https("/-/healthy", {{"Authorization", basic(user + ":wrong")}}).status, 401u);
    }
}

TEST_F(ExporterEndToEndWeb, AFreshRightPasswordGetsThroughAFloodOfWrongOnes) {
    // Hashes of the usual cost, so that the flood keeps every check busy.
    std::string users = "basic_auth_users:\n  scraper: " + bcrypt_of("right", "$2y$", 10) + "\n";
    for (int k = 1; k <= 3; ++k) {
        users += "  fresh" + std::to_string(k) + ": " + bcrypt_of("right", "$2y$", 10) + "\n";
    }
    start({"--web.config.file=" + write_config(users)});
    // 64 connections from another address, each a new wrong password for a
    // user of the file or for one it does not have, one after another.
    std::atomic<bool> flooding{true};
    std::atomic<int> let_in{0};
    std::atomic<int> refused{0};
    std::vector<std::thread> flood;
    for (int c = 0; c < 64; ++c) {
        flood.emplace_back([&, c] {
            for (int n = 0; flooding; ++n) {
                const std::string user = n % 2 == 0 ? "scraper" : "nobody";
                const http_answer page = http_request(
                    exporter_.host, exporter_.port, "GET", "/metrics",
                    {{"Authorization",
                      basic(user + ":wrong-" + std::to_string(c) + "-" + std::to_string(n))}},
                    "127.0.0.2");
                (page.status == 200 ? let_in : refused) += 1;
            }
        });
    }
    std::this_thread::sleep_for(milliseconds(500));
    // Each user's first request, so its password is not yet remembered.
    for (int k = 1; k <= 3; ++k) {
        SCOPED_TRACE(k);
        const http_answer page =
            get("/metrics", {{"Authorization", basic("fresh" + std::to_string(k) + ":right")}});
        EXPECT_EQ(page.status, 200u) << page.body;
        std::this_thread::sleep_for(milliseconds(200));
    }
    flooding = false;
    for (std::thread& one : flood) {
        one.join();
    }
    EXPECT_EQ(let_in.load(), 0);
    EXPECT_GT(refused.load(), 64);
}

}  // namespace
