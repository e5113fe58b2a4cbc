// The first IPv4 address of a name by getaddrinfo.
#include "platform/name_lookup.h"

#include <cstring>

#include "platform/socket_headers.h"

bool find_first_ipv4_address(const char* text, bool numeric_only, std::uint32_t& address) {
    addrinfo hints;
    std::memset(&hints, 0, sizeof hints);
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_DGRAM;
    hints.ai_protocol = IPPROTO_UDP;
    hints.ai_flags = numeric_only ? AI_NUMERICHOST : 0;
    addrinfo* found = nullptr;
    if (getaddrinfo(text, nullptr, &hints, &found) != 0) {
        return false;
    }
    const bool usable =
        found != nullptr && found->ai_family == AF_INET && found->ai_addrlen >= sizeof(sockaddr_in);
    if (usable) {
        sockaddr_in first;
        std::memcpy(&first, found->ai_addr, sizeof first);
        address = first.sin_addr.s_addr;
    }
    freeaddrinfo(found);
    return usable;
}
