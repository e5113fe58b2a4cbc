#include "cursor/packet_cursor.h"

namespace {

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
