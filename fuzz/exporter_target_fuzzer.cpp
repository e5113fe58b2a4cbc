// The exporter's target parser over arbitrary text: a target it takes must
// be one a socket or the name lookup can use, written back it must read the
// same, and a refusal is one line.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "exporter/core/address_text.h"
#include "exporter/core/target.h"

namespace {

[[noreturn]] void fail(const char* what) {
    (void)std::fprintf(stderr, "exporter target fuzzer: %s\n", what);
    std::abort();
}

bool name_character(char c) {
    return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' || c == '_';
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string text(reinterpret_cast<const char*>(data), size);
    const target_reading reading = read_target(text, 5121);
    if (!reading.ok) {
        if (reading.reason.empty() || reading.reason.find_first_of("\r\n") != std::string::npos) {
            fail("a refusal without a one-line reason");
        }
        return 0;
    }
    if (text.size() > max_target_length) {
        fail("an over-long target taken");
    }
    const probe_target& target = reading.target;
    if (target.port == 0 || target.host.empty()) {
        fail("no port or no host");
    }
    switch (target.kind) {
        case host_kind::ipv4:
            if (!is_ipv4_text(target.host)) {
                fail("an IPv4 target that is not an address");
            }
            break;
        case host_kind::ipv6:
            if (!is_ipv6_text(target.host) || text.front() != '[') {
                fail("an IPv6 target that is not a bracketed address");
            }
            break;
        case host_kind::name:
            for (const char c : target.host) {
                if (!name_character(c)) {
                    fail("a name with a character no host name has");
                }
            }
            break;
    }
    const std::string written =
        (target.kind == host_kind::ipv6 ? "[" + target.host + "]" : target.host) + ":" +
        std::to_string(target.port);
    const target_reading again = read_target(written, 1);
    if (!again.ok || again.target.host != target.host || again.target.kind != target.kind ||
        again.target.port != target.port) {
        fail("the target written back reads otherwise");
    }
    return 0;
}
