// The certificates made with the openssl command, and the web configuration
// written as an operator's editor leaves it.
#include "support/exporter_web_fixture.h"

#include <stdlib.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>

certificates::certificates() {
    char pattern[] = "/tmp/status-query-web-XXXXXX";
    if (mkdtemp(pattern) == nullptr) {
        return;
    }
    folder = pattern;
    const std::string at = "cd " + folder + " && ";
    const std::string quiet = " >/dev/null 2>&1";
    const std::string steps[] = {
        "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -days 2 "
        "-subj /CN=test-ca -keyout ca.key -out ca.crt",
        "openssl req -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -subj /CN=127.0.0.1 "
        "-addext subjectAltName=IP:127.0.0.1 -keyout server.key -out server.csr",
        "openssl x509 -req -in server.csr -CA ca.crt -CAkey ca.key -CAcreateserial -days 2 "
        "-copy_extensions copy -out server.crt",
        "openssl req -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -subj /CN=scraper "
        "-addext subjectAltName=DNS:scraper.example.org -keyout client.key -out client.csr",
        "openssl x509 -req -in client.csr -CA ca.crt -CAkey ca.key -CAcreateserial -days 2 "
        "-copy_extensions copy -out client.crt",
        "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -days 2 "
        "-subj /CN=stranger -addext subjectAltName=DNS:scraper.example.org "
        "-keyout stranger.key -out stranger.crt",
        // An RSA server certificate, for the suites of RSA key exchange.
        "openssl req -newkey rsa:2048 -nodes -subj /CN=127.0.0.1 "
        "-addext subjectAltName=IP:127.0.0.1 -keyout rsa.key -out rsa.csr",
        "openssl x509 -req -in rsa.csr -CA ca.crt -CAkey ca.key -CAcreateserial -days 2 "
        "-copy_extensions copy -out rsa.crt",
        // A second server certificate, for the rotation.
        "openssl req -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -subj /CN=rotated "
        "-addext subjectAltName=IP:127.0.0.1 -keyout rotated.key -out rotated.csr",
        "openssl x509 -req -in rotated.csr -CA ca.crt -CAkey ca.key -CAcreateserial -days 2 "
        "-copy_extensions copy -out rotated.crt",
    };
    for (const std::string& step : steps) {
        if (std::system((at + step + quiet).c_str()) != 0) {
            made = false;
            error = "openssl failed: " + step;
            return;
        }
    }
    made = true;
}

certificates::~certificates() {
    if (!folder.empty()) {
        std::error_code ignored;
        std::filesystem::remove_all(folder, ignored);
    }
}

std::string ExporterEndToEndWeb::write_config(const std::string& text) {
    const std::string path = files->path("web.yml");
    const std::string temporary = path + ".new";
    std::ofstream(temporary) << text;
    // Whole, as an operator's editor or config tool would leave it.
    std::rename(temporary.c_str(), path.c_str());
    return path;
}
