// Strings sit apart from the other cursor operations because they need the
// C++ runtime's strings and exceptions, which a program that reads only
// bytes and numbers should not have to link.
#include <new>
#include <stdexcept>

#include "cursor/packet_cursor.h"

namespace {

constexpr std::uint64_t length_field_size = 4;

}  // namespace

bool read_string(const std::uint8_t*& position, std::uint64_t& remaining, std::string& text) {
    std::uint32_t length = 0;
    if (!read_u32(position, remaining, length)) {
        return false;
    }
    if (length > remaining) {
        return false;
    }
    try {
        // A string that throws while it grows keeps its old content.
        text.assign(reinterpret_cast<const char*>(position), length);
    } catch (const std::bad_alloc&) {
        return false;
    } catch (const std::length_error&) {
        return false;
    }
    return take_bytes(position, remaining, length);
}

bool write_string(std::uint8_t*& position, std::uint64_t& remaining, const std::string& text) {
    if (text.size() > UINT32_MAX || remaining < length_field_size + text.size()) {
        return false;
    }
    write_u32(position, remaining, static_cast<std::uint32_t>(text.size()));
    write_bytes(position, remaining, text.size(),
                reinterpret_cast<const std::uint8_t*>(text.data()));
    return true;
}
