// The web configuration's reader: a file that uses every key, files it must
// refuse with the key at fault, and the bcrypt hash's form.
#include "exporter/core/web_config.h"

#include <gtest/gtest.h>

#include <string>

namespace {

const char* const hash = "$2y$10$mDwo.lAisC94iLAyP81MCesa29IzH37oigHC/42V2pdJlUprsJPze";

TEST(WebConfig, ReadsEveryKey) {
    const std::string yaml = std::string(R"(
tls_server_config:
  cert_file: server.crt
  key_file: /etc/x/server.key
  client_auth_type: RequireAndVerifyClientCert
  client_ca_file: ca.crt
  client_allowed_sans: [scraper.example.org, 192.0.2.7]
  min_version: TLS13
  max_version: TLS13
  cipher_suites: [TLS_ECDHE_RSA_WITH_AES_128_GCM_SHA256]
  prefer_server_cipher_suites: false
  curve_preferences: [X25519, CurveP256]
http_server_config:
  http2: false
  headers:
    X-Frame-Options: deny
    X-Content-Type-Options: nosniff
    Strict-Transport-Security: max-age=31536000
    Content-Security-Policy: ""
basic_auth_users:
  alice: )") + hash + R"(
rate_limit:
  interval: 1m30s
  burst: 20
)";
    web_config config;
    std::string error;
    ASSERT_TRUE(read_web_config(yaml, config, error)) << error;
    ASSERT_TRUE(config.tls_enabled);
    EXPECT_EQ(config.tls.cert.file, "server.crt");
    EXPECT_EQ(config.tls.key.file, "/etc/x/server.key");
    EXPECT_EQ(config.tls.client_ca.file, "ca.crt");
    EXPECT_EQ(config.tls.auth, client_auth::require_and_verify);
    EXPECT_EQ(config.tls.client_allowed_sans.size(), 2u);
    EXPECT_EQ(config.tls.min_version, tls_version::tls13);
    EXPECT_EQ(config.tls.cipher_suites.at(0), "TLS_ECDHE_RSA_WITH_AES_128_GCM_SHA256");
    EXPECT_FALSE(config.tls.prefer_server_cipher_suites);
    EXPECT_EQ(config.tls.curve_preferences.at(1), "CurveP256");
    // A blank header is left out.
    ASSERT_EQ(config.headers.size(), 3u);
    EXPECT_EQ(config.headers[0].first, "X-Frame-Options");
    ASSERT_EQ(config.users.size(), 1u);
    EXPECT_EQ(config.users[0].first, "alice");
    EXPECT_EQ(config.users[0].second, hash);
    EXPECT_EQ(config.rate_interval_seconds, 90);
    EXPECT_EQ(config.rate_burst, 20u);
}

TEST(WebConfig, PlainHttpWithoutTls) {
    for (const char* yaml : {"", "tls_server_config:\n", "tls_server_config: {}\n",
                             "basic_auth_users:\n", "http_server_config: {}\n"}) {
        SCOPED_TRACE(yaml);
        web_config config;
        std::string error;
        ASSERT_TRUE(read_web_config(yaml, config, error)) << error;
        EXPECT_FALSE(config.tls_enabled);
        EXPECT_TRUE(config.users.empty());
    }
    std::string error;
    // No suites named, or an empty list, keeps the defaults.
    for (const char* suites : {"", "  cipher_suites: []\n"}) {
        web_config config;
        ASSERT_TRUE(read_web_config(
            std::string("tls_server_config:\n  cert_file: a\n  key_file: b\n") + suites, config,
            error))
            << error;
        EXPECT_EQ(config.tls.cipher_suites, default_cipher_suites());
    }
    web_config inline_pem;
    ASSERT_TRUE(
        read_web_config("tls_server_config:\n  cert: |\n    -----BEGIN X-----\n"
                        "  key: |\n    -----BEGIN Y-----\n",
                        inline_pem, error))
        << error;
    EXPECT_TRUE(inline_pem.tls_enabled);
    EXPECT_EQ(inline_pem.tls.cert.text, "-----BEGIN X-----\n");
}

TEST(WebConfig, RefusesWithTheKeyAtFault) {
    const std::string tls = "tls_server_config:\n  cert_file: a\n  key_file: b\n";
    struct Case {
        std::string yaml;
        const char* error;  // a part of the reason
    };
    const Case cases[] = {
        {"tls_config: {}\n", "has no key tls_config"},
        {tls + "  cert_path: c\n", "tls_server_config has no key cert_path"},
        {"tls_server_config:\n  cert_file: a\n", "has a cert but no key_file"},
        {"tls_server_config:\n  key_file: a\n", "has no cert_file or cert"},
        {"tls_server_config:\n  min_version: TLS13\n", "has no cert_file or cert"},
        {tls + "  cert: x\n", "give cert or cert_file, not both"},
        {tls + "  client_ca_file: c\n", "checks no certificate against it"},
        {tls + "  client_auth_type: RequireAnyClientCert\n  client_ca_file: c\n",
         "checks no certificate"},
        {tls + "  client_auth_type: RequireAndVerifyClientCert\n", "needs client_ca_file"},
        {tls + "  client_auth_type: VerifyClientCertIfGiven\n  client_ca_file: c\n"
               "  client_allowed_sans: [x]\n",
         "client_allowed_sans needs"},
        {tls + "  client_auth_type: Always\n", "client_auth_type takes"},
        {tls + "  min_version: TLS13\n  max_version: TLS12\n", "min_version is above max_version"},
        {tls + "  min_version: SSL3\n", "min_version takes"},
        {tls + "  cipher_suites: TLS_AES_128_GCM_SHA256\n", "cipher_suites takes a list"},
        {tls + "  prefer_server_cipher_suites: yes\n", "takes true or false"},
        {"basic_auth_users:\n  alice: secret\n", "the password of alice is no bcrypt hash"},
        {"basic_auth_users:\n  'a:b': " + std::string(hash) + "\n", "holds a colon"},
        {"basic_auth_users: [alice]\n", "basic_auth_users is not a mapping"},
        {"http_server_config:\n  headers:\n    Server: x\n", "headers has no key Server"},
        {"http_server_config:\n  headers:\n    X-Frame-Options: allow\n", "deny or sameorigin"},
        {"http_server_config:\n  headers:\n    X-Content-Type-Options: sniff\n", "nosniff"},
        {"http_server_config:\n  headers:\n    X-XSS-Protection: \"1\\nX: y\"\n",
         "has a line break"},
        {"http_server_config:\n  http2: maybe\n", "http2 takes true or false"},
        {"rate_limit:\n  interval: soon\n  burst: 1\n", "interval takes a duration"},
        {"rate_limit:\n  interval: 1s\n  burst: many\n", "burst takes a whole number"},
        {"rate_limit:\n  interval: 1s\n  burst: 0\n", "needs a burst of 1 or more"},
        {"- a\n- b\n", "is not a mapping"},
        {"tls_server_config: [\n", "not YAML the exporter can read"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.yaml);
        web_config config;
        std::string error;
        EXPECT_FALSE(read_web_config(c.yaml, config, error));
        EXPECT_NE(error.find(c.error), std::string::npos) << error;
        EXPECT_EQ(error.find('\n'), std::string::npos) << error;
        EXPECT_FALSE(config.tls_enabled);
    }
}

TEST(BcryptHash, TakesTheThreeVariantsAndTheirCosts) {
    const std::string body = std::string(hash).substr(7);
    for (const std::string& good : {"$2y$10$" + body, "$2b$04$" + body, "$2a$31$" + body}) {
        EXPECT_TRUE(is_bcrypt_hash(good)) << good;
    }
    for (const std::string& bad :
         {"$2x$10$" + body, "$2y$03$" + body, "$2y$32$" + body, "$2y$10$" + body.substr(1),
          "$2y$10$" + body + "A", "$2y$10$" + body.substr(1) + "!", std::string("secret")}) {
        EXPECT_FALSE(is_bcrypt_hash(bad)) << bad;
    }
}

}  // namespace
