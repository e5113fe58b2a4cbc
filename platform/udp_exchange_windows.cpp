// Windows Sockets 2, with a kernel event object for the bounded wait.
// winsock2.h goes before windows.h, which would otherwise declare the old
// Winsock 1 interface that clashes with it.
#include <winsock2.h>
#include <ws2tcpip.h>

#include <windows.h>

#include <cstring>

#include "platform/udp_exchange.h"

namespace {

SOCKET handle_of(udp_socket socket) {
    return static_cast<SOCKET>(socket);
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

void start_socket_library() {
    WSADATA started;
    WSAStartup(MAKEWORD(2, 2), &started);
}

bool open_udp_socket(udp_socket& socket) {
    const SOCKET made = ::socket(AF_INET, SOCK_DGRAM, IPPROTO_UDP);
    if (made == INVALID_SOCKET) {
        return false;
    }
    socket = static_cast<udp_socket>(made);
    return true;
}

bool resolve_server_address(const char* text, std::uint32_t& address) {
    // All ones is also what inet_addr returns for text it cannot read, so
    // "255.255.255.255" goes on to the lookup like any name.
    const unsigned long numeric = inet_addr(text);
    if (numeric != INADDR_NONE) {
        address = static_cast<std::uint32_t>(numeric);
        return true;
    }
    addrinfo hints;
    std::memset(&hints, 0, sizeof hints);
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_DGRAM;
    hints.ai_protocol = IPPROTO_UDP;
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

bool send_to_server(udp_socket socket, std::uint32_t address, std::uint16_t port,
                    const std::uint8_t* data, std::size_t length) {
    const sockaddr_in record = make_address_record(address, port);
    const sockaddr* server = reinterpret_cast<const sockaddr*>(&record);
    // Once connected, the stack drops datagrams from every other address and
    // port, and reports the server's closed port to the receive.
    if (connect(handle_of(socket), server, sizeof record) != 0) {
        return false;
    }
    // connect accepts port 0; sendto with the address refuses it.
    const int sent = sendto(handle_of(socket), reinterpret_cast<const char*>(data),
                            static_cast<int>(length), 0, server, sizeof record);
    return sent >= 1;
}

wait_outcome wait_for_reply(udp_socket socket, int timeout_ms) {
    HANDLE event = CreateEventA(nullptr, TRUE, FALSE, nullptr);
    if (event == nullptr) {
        return wait_outcome::event_not_created;
    }
    // A datagram that came before this call still signals the event. The call
    // also makes the socket non-blocking, so the receive cannot hang.
    wait_outcome outcome = wait_outcome::timed_out;
    if (WSAEventSelect(handle_of(socket), event, FD_READ | FD_CLOSE) != 0) {
        outcome = wait_outcome::event_not_selected;
    } else if (WaitForSingleObject(event, static_cast<DWORD>(timeout_ms)) == WAIT_OBJECT_0) {
        outcome = wait_outcome::reply_ready;
    }
    CloseHandle(event);
    return outcome;
}

bool receive_from_server(udp_socket socket, std::uint8_t* buffer, std::size_t capacity,
                         std::uint64_t& received) {
    sockaddr_in sender;
    int sender_length = sizeof sender;
    // A longer datagram fails with WSAEMSGSIZE rather than arriving in part.
    const int length =
        recvfrom(handle_of(socket), reinterpret_cast<char*>(buffer), static_cast<int>(capacity), 0,
                 reinterpret_cast<sockaddr*>(&sender), &sender_length);
    if (length < 1) {
        return false;
    }
    received = static_cast<std::uint64_t>(length);
    return true;
}
