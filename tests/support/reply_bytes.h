// Reply datagrams as a server sends them, for tests.
#pragma once

#include <cstdint>
#include <string>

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
