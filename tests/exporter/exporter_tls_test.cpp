// The exporter serving HTTPS as its web configuration says: connections that
// hold a handshake, client certificates by their policy and names, the TLS
// versions and suites offered, and the headers added to every answer.
#include <gtest/gtest.h>
#include <openssl/ssl.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "support/exporter_web_fixture.h"
#include "support/raw_connection.h"

namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;
using std::chrono::steady_clock;

// Connections that hold a TLS port without finishing a handshake, silent
// or with half a ClientHello, are idle: evicted first at the cap, and ended
// by the header's limit, which counts from the accept.
TEST_F(ExporterEndToEndWeb, HeldTlsHandshakesLeaveRoomForTheScraper) {
    const std::string config =
        write_config(tls_section() + "basic_auth_users:\n  scraper: " + bcrypt_of("right") + "\n");
    start({"--web.config.file=" + config, "--web.max-connections=50", "--web.header-timeout=3"});
    // A TLS record header announcing a ClientHello that never comes whole.
    const std::string half_hello("\x16\x03\x01\x02\x00\x01\x00\x01\xfc\x03\x03", 11);
    std::vector<std::unique_ptr<raw_connection>> held;
    for (int i = 0; i < 400; ++i) {
        held.push_back(std::make_unique<raw_connection>(exporter_.host, exporter_.port));
        ASSERT_TRUE(held.back()->open());
        if (i % 2 == 1) {
            ASSERT_TRUE(held.back()->send(half_hello));
        }
    }
    // Past the time a connection that only just came is spared.
    std::this_thread::sleep_for(milliseconds(1200));
    for (int i = 0; i < 5; ++i) {
        const http_answer page = https("/metrics", {{"Authorization", basic("scraper:right")}});
        EXPECT_EQ(page.status, 200u) << page.body;
    }
    // Whatever a held connection got, it was no plain-text answer.
    for (const auto& connection : held) {
        const std::string got = connection->receive(milliseconds(0));
        EXPECT_EQ(got.rfind("HTTP/", 0), std::string::npos) << got;
    }
    // A connection that never finishes its handshake ends by the header's
    // limit.
    raw_connection late(exporter_.host, exporter_.port);
    ASSERT_TRUE(late.send(half_hello));
    const auto opened = steady_clock::now();
    bool ended = false;
    (void)late.receive(seconds(8), &ended);
    EXPECT_TRUE(ended) << "a half handshake was kept past the header's limit";
    EXPECT_GT(steady_clock::now() - opened, milliseconds(2500));
}

TEST_F(ExporterEndToEndWeb, ChecksClientCertificatesAsTheirPolicySays) {
    struct Client {
        const char* name;
        const char* cert;  // null: none
        const char* key;
    };
    const Client none{"no certificate", nullptr, nullptr};
    const Client signed_by_ca{"the CA's client", "client.crt", "client.key"};
    const Client stranger{"a stranger's", "stranger.crt", "stranger.key"};
    struct Case {
        const char* policy;
        Client client;
        bool served;
    };
    const std::string verify = "  client_ca_file: ca.crt\n";
    const Case cases[] = {
        {"RequireAndVerifyClientCert", none, false},
        {"RequireAndVerifyClientCert", signed_by_ca, true},
        {"RequireAndVerifyClientCert", stranger, false},
        {"VerifyClientCertIfGiven", none, true},
        {"VerifyClientCertIfGiven", stranger, false},
        {"RequireAnyClientCert", none, false},
        {"RequireAnyClientCert", stranger, true},
        {"NoClientCert", none, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.policy) + ", " + c.client.name);
        const bool verifies = std::string(c.policy).find("Verify") != std::string::npos;
        start({"--web.config.file=" +
               write_config(tls_section("  client_auth_type: " + std::string(c.policy) + "\n" +
                                        (verifies ? verify : "")))});
        tls_client_options options;
        if (c.client.cert != nullptr) {
            options.cert_file = files->path(c.client.cert);
            options.key_file = files->path(c.client.key);
        }
        const http_answer page = https("/-/healthy", {}, options);
        EXPECT_EQ(page.status, c.served ? 200u : 0u) << page.body;
        stop();
    }
    // Only the names listed are let in.
    for (const char* allowed : {"scraper.example.org", "other.example.org"}) {
        SCOPED_TRACE(allowed);
        start({"--web.config.file=" +
               write_config(tls_section("  client_auth_type: RequireAndVerifyClientCert\n" +
                                        verify + "  client_allowed_sans: [" + allowed + "]\n"))});
        tls_client_options options;
        options.cert_file = files->path("client.crt");
        options.key_file = files->path("client.key");
        EXPECT_EQ(https("/-/healthy", {}, options).status,
                  std::string(allowed) == "scraper.example.org" ? 200u : 0u);
        stop();
    }
}

TEST_F(ExporterEndToEndWeb, KeepsToTheTlsVersionsAndAddsTheHeaders) {
    start({"--web.config.file=" +
           write_config(tls_section("  min_version: TLS13\n") +
                        "http_server_config:\n  headers:\n    X-Frame-Options: deny\n"
                        "    Strict-Transport-Security: max-age=31536000\n")});
    tls_client_options old;
    old.max_version = TLS1_2_VERSION;
    EXPECT_EQ(https("/-/healthy", {}, old).status, 0u) << "TLS 1.2 was taken";
    const http_answer page = https("/-/healthy");
    EXPECT_EQ(page.status, 200u) << page.body;
    EXPECT_EQ(page.field("X-Frame-Options"), "deny");
    EXPECT_EQ(page.field("Strict-Transport-Security"), "max-age=31536000");
}

TEST_F(ExporterEndToEndWeb, OffersOnlyForwardSecretAeadSuitesUnlessTheFileNamesOthers) {
    const std::string rsa = "tls_server_config:\n  cert_file: rsa.crt\n  key_file: rsa.key\n";
    start({"--web.config.file=" + write_config(rsa)});
    struct Case {
        const char* suite;  // OpenSSL's name, offered alone over TLS 1.2
        bool taken;
    };
    const Case cases[] = {
        {"AES256-SHA256", false},            // RSA key exchange and CBC
        {"AES128-GCM-SHA256", false},        // RSA key exchange
        {"ECDHE-RSA-AES256-SHA384", false},  // CBC
        {"ECDHE-RSA-AES128-SHA", false},     // CBC
        {"ECDHE-RSA-AES128-GCM-SHA256", true},
        {"ECDHE-RSA-AES256-GCM-SHA384", true},
        {"ECDHE-RSA-CHACHA20-POLY1305", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.suite);
        tls_client_options options;
        options.max_version = TLS1_2_VERSION;
        options.ciphers = c.suite;
        const http_answer page = https("/-/healthy", {}, options);
        EXPECT_EQ(page.status, c.taken ? 200u : 0u) << page.body;
    }
    EXPECT_EQ(https("/-/healthy").status, 200u) << "TLS 1.3 refused";
    stop();

    // The file's own list is the operator's choice, as Go's is.
    start({"--web.config.file=" +
           write_config(rsa + "  cipher_suites: [TLS_RSA_WITH_AES_256_CBC_SHA256]\n")});
    tls_client_options old;
    old.max_version = TLS1_2_VERSION;
    old.ciphers = "AES256-SHA256";
    EXPECT_EQ(https("/-/healthy", {}, old).status, 200u);
}

}  // namespace
