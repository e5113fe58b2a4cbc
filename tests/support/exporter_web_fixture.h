// The exporter under a web configuration, for the end-to-end suites of TLS,
// passwords, the rate limit and the file read again: throwaway certificates,
// the configuration written whole beside them, and HTTPS checked against
// their CA.
#pragma once

#include <string>

#include "support/exporter_fixture.h"
#include "support/tls_client.h"
#include "support/web_credentials.h"

// A CA, a server certificate for 127.0.0.1 and a client certificate it
// signed, and a client certificate it did not; an RSA server certificate
// and a second EC one for a rotation. Made once a suite, with openssl.
class certificates {
  public:
    certificates();
    ~certificates();
    certificates(const certificates&) = delete;
    certificates& operator=(const certificates&) = delete;

    std::string path(const std::string& name) const {
        return folder + "/" + name;
    }
    std::string folder;
    bool made = false;
    std::string error;
};

class ExporterEndToEndWeb : public ExporterEndToEnd {
  protected:
    static void SetUpTestSuite() {
        files = new certificates();
    }
    static void TearDownTestSuite() {
        delete files;
        files = nullptr;
    }
    void SetUp() override {
        ASSERT_TRUE(files->made) << files->error;
    }

    // Writes `text` as the web configuration, beside the certificates it
    // names; returns its path.
    static std::string write_config(const std::string& text);

    static std::string tls_section(const std::string& extra = {}) {
        return "tls_server_config:\n  cert_file: server.crt\n  key_file: server.key\n" + extra;
    }

    http_answer https(const std::string& target, const header_list& headers = {},
                      tls_client_options options = {}) {
        options.ca_file = files->path("ca.crt");
        return https_request(exporter_.host, exporter_.port, "GET", target, headers, options);
    }

    inline static certificates* files = nullptr;
};
