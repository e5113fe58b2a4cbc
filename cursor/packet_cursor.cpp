// The packet cursor's steps, numbers and byte writes, each checked for room
// in one place before it touches anything.
#include "cursor/packet_cursor.h"

#include <cstring>

namespace {

constexpr std::uint64_t u32_size = 4;

// The one bounds check: every operation reserves its bytes here first, so
// none can touch memory past the end the caller set.
template <typename Byte>
bool reserve(Byte*& position, std::uint64_t& remaining, std::uint64_t n, Byte*& start) {
    if (n > remaining) {
        return false;
    }
    start = position;
    position += n;
    remaining -= n;
    return true;
}

}  // namespace

bool take_bytes(const std::uint8_t*& position, std::uint64_t& remaining, std::uint64_t n,
                const std::uint8_t** start) {
    const std::uint8_t* at = nullptr;
    if (!reserve(position, remaining, n, at)) {
        return false;
    }
    if (start != nullptr) {
        *start = at;
    }
    return true;
}

bool read_u8(const std::uint8_t*& position, std::uint64_t& remaining, std::uint8_t& value) {
    const std::uint8_t* at = nullptr;
    if (!reserve(position, remaining, 1, at)) {
        return false;
    }
    value = *at;
    return true;
}

bool read_u32(const std::uint8_t*& position, std::uint64_t& remaining, std::uint32_t& value) {
    const std::uint8_t* at = nullptr;
    if (!reserve(position, remaining, u32_size, at)) {
        return false;
    }
    value = static_cast<std::uint32_t>(at[0]) | static_cast<std::uint32_t>(at[1]) << 8 |
            static_cast<std::uint32_t>(at[2]) << 16 | static_cast<std::uint32_t>(at[3]) << 24;
    return true;
}

bool write_u32(std::uint8_t*& position, std::uint64_t& remaining, std::uint32_t value) {
    std::uint8_t* at = nullptr;
    if (!reserve(position, remaining, u32_size, at)) {
        return false;
    }
    at[0] = static_cast<std::uint8_t>(value);
    at[1] = static_cast<std::uint8_t>(value >> 8);
    at[2] = static_cast<std::uint8_t>(value >> 16);
    at[3] = static_cast<std::uint8_t>(value >> 24);
    return true;
}

bool write_bytes(std::uint8_t*& position, std::uint64_t& remaining, std::uint64_t n,
                 const std::uint8_t* source) {
    std::uint8_t* at = nullptr;
    if (!reserve(position, remaining, n, at)) {
        return false;
    }
    if (n > 0) {
        std::memcpy(at, source, static_cast<std::size_t>(n));
    }
    return true;
}
