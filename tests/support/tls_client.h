// An HTTPS client for the end-to-end suite: one request on a TLS connection
// of its own, the exporter's certificate checked against a CA file, with a
// client certificate and a TLS version range when the test gives them.
#pragma once

#include <string>

#include "support/exporter_process.h"

struct tls_client_options {
    std::string ca_file;    // the CA the exporter's certificate must chain to
    std::string cert_file;  // a client certificate, when given
    std::string key_file;
    int min_version = 0;  // OpenSSL's TLS1_2_VERSION and so on; 0: the library's
    int max_version = 0;
    std::string ciphers;  // the TLS 1.2 suites offered, in OpenSSL's names; empty: the library's
};

// The answer, or status 0 with the reason (a failed handshake, say) in `body`.
http_answer https_request(const std::string& host, std::uint16_t port, const std::string& method,
                          const std::string& target, const header_list& headers,
                          const tls_client_options& options);
