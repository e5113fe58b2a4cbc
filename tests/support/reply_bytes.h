// Reply datagrams as a server sends them, and every shape a reader must
// tell apart, for tests.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

// "BNXR", six bytes the tool steps over, the two counts, then `extra` bytes.
inline std::string status_reply(std::uint8_t users, std::uint8_t max, std::size_t extra = 0) {
    std::string bytes("BNXR\x14\x01\x00\x00\x00\x00", 10);
    bytes += static_cast<char>(users);
    bytes += static_cast<char>(max);
    return bytes + std::string(extra, '\0');
}

// Counts a reader must overwrite only when their bytes are there: tests set
// them first and look for them after a short reply.
constexpr std::uint8_t untouched_users = 7;
constexpr std::uint8_t untouched_max = 9;

// A datagram, the outcome its reader meets (by its label: "complete",
// "no_signature", ...) and the counts it leaves.
struct reply_shape {
    const char* name;
    std::string bytes;
    const char* outcome;
    std::uint8_t users;
    std::uint8_t max;
};

// Each length a fault lies at, each signature byte wrong, and whole replies
// at the edges of their counts.
inline const std::vector<reply_shape>& reply_shapes() {
    static const std::string whole = status_reply(12, 64);
    static const std::vector<reply_shape> shapes = {
        {"empty", "", "no_signature", untouched_users, untouched_max},
        {"one byte", "B", "no_signature", untouched_users, untouched_max},
        {"three bytes", "BNX", "no_signature", untouched_users, untouched_max},
        {"the query echoed back", "BNXI", "bad_signature", untouched_users, untouched_max},
        {"lower case signature", "bnxr" + whole.substr(4), "bad_signature", untouched_users,
         untouched_max},
        {"first byte wrong", "CNXR" + whole.substr(4), "bad_signature", untouched_users,
         untouched_max},
        {"last signature byte wrong", "BNXS" + whole.substr(4), "bad_signature", untouched_users,
         untouched_max},
        {"signature only", "BNXR", "no_port_fields", untouched_users, untouched_max},
        {"five bytes after the signature", whole.substr(0, 9), "no_port_fields", untouched_users,
         untouched_max},
        {"ten bytes", whole.substr(0, 10), "no_user_count", untouched_users, untouched_max},
        {"eleven bytes", whole.substr(0, 11), "no_max_user_count", 12, untouched_max},
        {"twelve bytes", whole, "complete", 12, 64},
        {"bytes past the counts", status_reply(12, 64, 1488), "complete", 12, 64},
        {"largest counts", status_reply(0xFF, 0xFF), "complete", 255, 255},
        {"zero counts", status_reply(0, 0), "complete", 0, 0},
        {"more users than the maximum", status_reply(64, 12), "complete", 64, 12},
    };
    return shapes;
}
