// The web configuration's reader over arbitrary text: it never throws or
// crashes, a refusal is one line and leaves nothing half read, and what it
// takes holds together (TLS on only with a certificate and its key, every
// password a bcrypt hash, no header value with a line break, a rate limit
// with a burst).
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "exporter/core/web_config.h"

namespace {

[[noreturn]] void fail(const char* what) {
    (void)std::fprintf(stderr, "exporter web config fuzzer: %s\n", what);
    std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    web_config config;
    std::string error;
    if (!read_web_config(text, config, error)) {
        if (error.empty() || error.find('\n') != std::string::npos) {
            fail("a refusal without a one-line reason");
        }
        if (config.tls_enabled || !config.users.empty() || !config.headers.empty()) {
            fail("a refusal that left settings behind");
        }
        return 0;
    }
    if (config.tls_enabled && (!config.tls.cert.given() || !config.tls.key.given())) {
        fail("TLS without a certificate and its key");
    }
    if (config.tls.min_version > config.tls.max_version) {
        fail("TLS versions out of order");
    }
    for (const auto& [user, hash] : config.users) {
        if (!is_bcrypt_hash(hash) || user.find(':') != std::string::npos) {
            fail("a user without a bcrypt hash, or with a colon");
        }
    }
    for (const auto& [name, value] : config.headers) {
        if (value.find_first_of("\r\n") != std::string::npos || name.empty()) {
            fail("a header that would split the answer");
        }
    }
    if (config.rate_interval_seconds > 0 && config.rate_burst == 0) {
        fail("a rate limit that lets nothing through");
    }
    return 0;
}
