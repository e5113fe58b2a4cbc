// The web configuration file that Prometheus's exporters share
// (--web.config.file): TLS with client certificates, basic authentication
// with bcrypt hashes, response headers and a rate limit. Read and checked
// here from its YAML text, with no I/O: the files it names are the caller's
// to read.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

// client_auth_type, in the names of Go's tls.ClientAuthType.
enum class client_auth {
    none,                // NoClientCert
    request,             // RequestClientCert: asked for, not checked
    require_any,         // RequireAnyClientCert: required, not checked
    verify_if_given,     // VerifyClientCertIfGiven
    require_and_verify,  // RequireAndVerifyClientCert
};

enum class tls_version { tls10, tls11, tls12, tls13 };

// A PEM text given in the file, or the name of a file that holds it.
struct pem_source {
    std::string file;
    std::string text;
    bool given() const {
        return !file.empty() || !text.empty();
    }
};

// The TLS 1.2 suites taken when the file names none, by their IANA names:
// those of Go's defaults with forward secrecy and an AEAD (ECDHE with AES-GCM
// or ChaCha20-Poly1305), so that no CBC suite and no RSA key exchange is
// offered. TLS 1.3 has its own suites, all of them AEAD, which OpenSSL and
// Go take alike.
inline const std::vector<std::string>& default_cipher_suites() {
    static const std::vector<std::string> suites = {
        "TLS_ECDHE_ECDSA_WITH_AES_128_GCM_SHA256",
        "TLS_ECDHE_RSA_WITH_AES_128_GCM_SHA256",
        "TLS_ECDHE_ECDSA_WITH_AES_256_GCM_SHA384",
        "TLS_ECDHE_RSA_WITH_AES_256_GCM_SHA384",
        "TLS_ECDHE_ECDSA_WITH_CHACHA20_POLY1305_SHA256",
        "TLS_ECDHE_RSA_WITH_CHACHA20_POLY1305_SHA256",
    };
    return suites;
}

struct tls_config {
    pem_source cert;
    pem_source key;
    pem_source client_ca;
    client_auth auth = client_auth::none;
    std::vector<std::string> client_allowed_sans;
    tls_version min_version = tls_version::tls12;
    tls_version max_version = tls_version::tls13;
    // IANA names, for TLS 1.2 and older; an empty list in the file keeps these.
    std::vector<std::string> cipher_suites = default_cipher_suites();
    bool prefer_server_cipher_suites = true;
    std::vector<std::string> curve_preferences;  // Go's names: CurveP256, X25519, ...
};

struct web_config {
    bool tls_enabled = false;
    tls_config tls;
    std::vector<std::pair<std::string, std::string>> headers;  // added to every answer
    std::vector<std::pair<std::string, std::string>> users;    // name and bcrypt hash
    double rate_interval_seconds = 0;                          // 0: no rate limit
    unsigned rate_burst = 0;
};

// Reads `yaml` into `config`. Returns false with `error`, one line naming
// the key at fault: a key the format does not have, a value of the wrong
// kind, a certificate without its key, a client CA without a policy that
// uses it or the other way round, versions out of order, a password that is
// no bcrypt hash, a header the format does not allow.
bool read_web_config(std::string_view yaml, web_config& config, std::string& error);

// Whether `hash` has the form of a bcrypt hash: $2a$, $2b$ or $2y$, a cost
// from 04 to 31, and 53 characters of bcrypt's alphabet.
bool is_bcrypt_hash(std::string_view hash);
