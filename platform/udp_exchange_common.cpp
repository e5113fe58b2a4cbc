// The parts of the socket exchange that both systems do alike: the address
// record and the reading or lookup of the server's address.
#include <cstring>

#include "platform/name_lookup.h"
#include "platform/udp_exchange.h"
#include "platform/udp_exchange_internal.h"

namespace {

// Windows reads "" as this computer in getaddrinfo and " " as 0.0.0.0 in
// inet_addr; neither is a server anyone named.
bool only_blanks(const char* text) {
    for (; *text != '\0'; ++text) {
        if (std::strchr(" \t\n\v\f\r", *text) == nullptr) {
            return false;
        }
    }
    return true;
}

sockaddr_in make_address_record(std::uint32_t address, std::uint16_t port) {
    sockaddr_in record;
    std::memset(&record, 0, sizeof record);
    record.sin_family = AF_INET;
    record.sin_port = htons(port);
    record.sin_addr.s_addr = address;
    return record;
}

}  // namespace

bool resolve_server_address(const char* text, int timeout_ms, std::uint32_t& address) {
    if (only_blanks(text)) {
        return false;
    }
    const auto numeric = inet_addr(text);
    if (numeric != INADDR_NONE) {
        address = static_cast<std::uint32_t>(numeric);
        return true;
    }
    // All ones is also what inet_addr returns for text it cannot read; read
    // as the lookup reads numbers, without a lookup, it stays an address,
    // which the send then refuses as it refuses any broadcast.
    if (find_first_ipv4_address(text, true, address)) {
        return true;
    }
    return look_up_within(text, timeout_ms, address);
}

bool send_to_server(udp_socket socket, std::uint32_t address, std::uint16_t port,
                    const std::uint8_t* data, std::size_t length) {
    const sockaddr_in record = make_address_record(address, port);
    // Once connected, the system drops datagrams from every other address and
    // port, and reports the server's closed port to the receive.
    if (connect(native_of(socket), reinterpret_cast<const sockaddr*>(&record), sizeof record) !=
        0) {
        return false;
    }
    return send_connected(socket, data, length, record);
}
