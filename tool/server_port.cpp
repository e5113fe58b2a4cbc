// The server port from its command-line text.
#include <cstdlib>

#include "tool/status_query.h"

std::uint16_t parse_server_port(const char* text) {
    // Out-of-range text saturates at LONG_MAX or LONG_MIN, as strtol does;
    // the conversion to unsigned keeps the low bits of negative numbers.
    return static_cast<std::uint16_t>(static_cast<unsigned long>(std::strtol(text, nullptr, 10)));
}
