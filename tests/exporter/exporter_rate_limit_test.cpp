// The web configuration's rate limit: its burst and its refusal, and a
// bucket for each client, which a known password does not spend.
#include <gtest/gtest.h>

#include <string>

#include "support/exporter_web_fixture.h"

namespace {

TEST_F(ExporterEndToEndWeb, LimitsTheRateAsTheFileSays) {
    start({"--web.config.file=" + write_config("rate_limit:\n  interval: 1h\n  burst: 2\n")});
    EXPECT_EQ(get("/-/healthy").status, 200u);
    EXPECT_EQ(get("/-/healthy").status, 200u);
    const http_answer refused = get("/-/healthy");
    EXPECT_EQ(refused.status, 429u);
    EXPECT_NE(refused.body.find("too many requests"), std::string::npos) << refused.body;
}

TEST_F(ExporterEndToEndWeb, AStrangerSpendsItsOwnRateLimitAndNotTheScrapers) {
    start(
        {"--web.config.file=" + write_config("basic_auth_users:\n  scraper: " + bcrypt_of("right") +
                                             "\nrate_limit:\n  interval: 1h\n  burst: 3\n")});
    const header_list right = {{"Authorization", basic("scraper:right")}};
    const header_list wrong = {{"Authorization", basic("scraper:wrong")}};
    const auto from = [this](const char* source, const header_list& headers) {
        return http_request(exporter_.host, exporter_.port, "GET", "/-/healthy", headers, source);
    };
    EXPECT_EQ(from("127.0.0.1", right).status, 200u);
    // A stranger with no password: its own three, then 429, with or without
    // a password, which is not checked then.
    for (const unsigned status : {401u, 401u, 401u, 429u, 429u}) {
        const http_answer page = from("127.0.0.2", {});
        EXPECT_EQ(page.status, status) << page.body;
        if (status == 429) {
            EXPECT_EQ(page.field("Retry-After"), "1");
        }
    }
    EXPECT_EQ(from("127.0.0.2", wrong).status, 429u);
    // The scraper's password, known right, passes at the stranger's address
    // too (a shared NAT, say); another stranger has its own bucket.
    EXPECT_EQ(from("127.0.0.2", right).status, 200u);
    EXPECT_EQ(from("127.0.0.3", wrong).status, 401u);
    // The scraper's own three, and no more.
    EXPECT_EQ(from("127.0.0.1", right).status, 200u);
    EXPECT_EQ(from("127.0.0.1", right).status, 429u);
}

}  // namespace
