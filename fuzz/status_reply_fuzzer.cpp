// The reply reader over arbitrary bytes, checked against a plain statement
// of what it must do: a reply of 12 bytes or more that opens with "BNXR"
// yields bytes 10 and 11 and no message; anything else yields the one message
// for its length, and only the counts that were there to read.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "tool/status_query.h"

namespace {

constexpr std::uint8_t untouched_users = 0xA5;
constexpr std::uint8_t untouched_max = 0x5A;

struct Expected {
    const char* message;
    std::uint8_t users;
    std::uint8_t max;
};

Expected expected_for(const std::uint8_t* data, std::size_t size) {
    if (size < 4) {
        return {"Malformed packet (no signature)\n", untouched_users, untouched_max};
    }
    if (std::memcmp(data, "BNXR", 4) != 0) {
        return {"Malformed packet (bad signature)\n", untouched_users, untouched_max};
    }
    if (size < 10) {
        return {"Malformed packet (no port/other unknowns)\n", untouched_users, untouched_max};
    }
    if (size == 10) {
        return {"Malformed packet (no user count)\n", untouched_users, untouched_max};
    }
    if (size == 11) {
        return {"Malformed packet (no max user count)\n", data[10], untouched_max};
    }
    return {"", data[10], data[11]};
}

[[noreturn]] void fail(const char* what) {
    (void)std::fprintf(stderr, "status reply fuzzer: %s\n", what);
    std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    // Catch what the reader writes to standard error in a buffer of its own.
    char written[256] = {};
    FILE* capture = fmemopen(written, sizeof written - 1, "w");
    if (capture == nullptr) {
        fail("no memory stream");
    }
    FILE* const real_stderr = stderr;
    stderr = capture;

    const std::uint8_t* position = data;
    std::uint64_t remaining = size;
    std::uint8_t users = untouched_users;
    std::uint8_t max = untouched_max;
    const bool complete = read_status_reply(position, remaining, users, max);

    stderr = real_stderr;
    (void)std::fclose(capture);

    const Expected expected = expected_for(data, size);
    if (std::string(written) != expected.message) {
        fail("wrong message");
    }
    if (complete != (*expected.message == '\0')) {
        fail("wrong result");
    }
    if (users != expected.users || max != expected.max) {
        fail("wrong counts");
    }
    if (position + remaining != data + size) {
        fail("cursor lost its end");
    }
    return 0;
}
