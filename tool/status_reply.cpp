#include <cstdio>
#include <cstring>

#include "cursor/packet_cursor.h"
#include "tool/status_query.h"

namespace {

constexpr std::uint8_t reply_signature[4] = {'B', 'N', 'X', 'R'};

// Bytes 4 to 9 (the server's port and fields this tool has no use for).
constexpr std::uint64_t unread_field_length = 6;

// As with the run's messages, a failure to write one has nowhere to go.
// Marked cold so that the compiler lays the whole reply's path out straight.
[[gnu::cold]] bool report_malformed(const char* message) {
    (void)std::fputs(message, stderr);
    return false;
}

}  // namespace

bool read_status_reply(const std::uint8_t*& position, std::uint64_t& remaining,
                       std::uint8_t& user_count, std::uint8_t& max_user_count) {
    const std::uint8_t* signature = nullptr;
    if (!take_bytes(position, remaining, sizeof reply_signature, &signature)) {
        return report_malformed("Malformed packet (no signature)\n");
    }
    if (std::memcmp(signature, reply_signature, sizeof reply_signature) != 0) {
        return report_malformed("Malformed packet (bad signature)\n");
    }
    if (!take_bytes(position, remaining, unread_field_length)) {
        return report_malformed("Malformed packet (no port/other unknowns)\n");
    }
    if (!read_u8(position, remaining, user_count)) {
        return report_malformed("Malformed packet (no user count)\n");
    }
    if (!read_u8(position, remaining, max_user_count)) {
        return report_malformed("Malformed packet (no max user count)\n");
    }
    return true;
}
