// The reader of a status reply: "BNXR", six bytes stepped over, then the user
// count and the max user count, one byte each.
#include <cstring>

#include "cursor/packet_cursor.h"
#include "status/status_protocol.h"

namespace {

constexpr std::uint8_t reply_signature[4] = {'B', 'N', 'X', 'R'};

// Bytes 4 to 9 (the server's port and fields no reader here has use for).
constexpr std::uint64_t unread_field_length = 6;

}  // namespace

status_outcome read_reply_counts(const std::uint8_t*& position, std::uint64_t& remaining,
                                 std::uint8_t& user_count, std::uint8_t& max_user_count) {
    const std::uint8_t* signature = nullptr;
    if (!take_bytes(position, remaining, sizeof reply_signature, &signature)) {
        return status_outcome::no_signature;
    }
    if (std::memcmp(signature, reply_signature, sizeof reply_signature) != 0) {
        return status_outcome::bad_signature;
    }
    if (!take_bytes(position, remaining, unread_field_length)) {
        return status_outcome::no_port_fields;
    }
    if (!read_u8(position, remaining, user_count)) {
        return status_outcome::no_user_count;
    }
    if (!read_u8(position, remaining, max_user_count)) {
        return status_outcome::no_max_user_count;
    }
    return status_outcome::complete;
}
