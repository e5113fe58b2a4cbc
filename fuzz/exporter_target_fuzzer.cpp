// The exporter's target parser over arbitrary text: a target it takes must
// be one a socket or the name lookup can use, written back it must read the
// same, and a refusal is one line. The reader of numeric IPv4 forms, which
// stands in for the system's before a lookup, must read text as glibc's
// inet_aton does.
#include <arpa/inet.h>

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

// inet_aton stops at a blank and takes what stood before it, and at a zero
// byte; names have neither, so only text without them is compared.
void check_numeric_form(const std::string& text) {
    if (text.find_first_of(std::string(" \t\n\v\f\r\0", 7)) != std::string::npos) {
        return;
    }
    in_addr system{};
    const bool read_by_system = inet_aton(text.c_str(), &system) != 0;
    const auto read_here = read_numeric_ipv4(text);
    if (read_by_system != read_here.has_value()) {
        fail("a numeric form read otherwise than by inet_aton");
    }
    if (read_here) {
        const auto bytes = read_here->to_bytes();
        const auto* system_bytes = reinterpret_cast<const unsigned char*>(&system.s_addr);
        for (std::size_t i = 0; i < bytes.size(); ++i) {
            if (bytes[i] != system_bytes[i]) {
                fail("a numeric form read as another address than by inet_aton");
            }
        }
    }
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string text(reinterpret_cast<const char*>(data), size);
    check_numeric_form(text);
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
