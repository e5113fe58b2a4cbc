// The status exchange itself, with no I/O: the query datagram, the limits of
// one exchange, and the reader that takes the counts out of a reply.
#pragma once

#include <cstddef>
#include <cstdint>

#include "status/outcome.h"

// The query datagram: these four bytes and nothing before or after them.
inline constexpr std::uint8_t status_query_datagram[4] = {'B', 'N', 'X', 'I'};

inline constexpr std::uint16_t default_server_port = 5121;

// A reply longer than this is refused rather than read in part.
inline constexpr std::size_t packet_buffer_size = 1500;

// A host name's lookup gets as long as the wait for the reply, which follows
// it in full.
inline constexpr int lookup_wait_ms = 10000;
inline constexpr int reply_wait_ms = 10000;

// How one query ended and the counts it read: a count the reply did not
// hold stays 0.
struct status_result {
    status_outcome outcome = status_outcome::timed_out;
    std::uint8_t users = 0;
    std::uint8_t max_users = 0;
};

// Reads the user count (byte 10) and the max user count (byte 11) of a reply
// that opens with "BNXR", writing each count only when its byte is there.
// Returns `complete`, or the first fault it met: no_signature, bad_signature,
// no_port_fields, no_user_count or no_max_user_count.
status_outcome read_reply_counts(const std::uint8_t*& position, std::uint64_t& remaining,
                                 std::uint8_t& user_count, std::uint8_t& max_user_count);
