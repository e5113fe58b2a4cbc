// Inside the platform layer only: the system's socket headers and what the
// shared exchange code and the one file per system share with each other.
#pragma once

#ifdef _WIN32
// winsock2.h goes before windows.h, which would otherwise declare the old
// Winsock 1 interface that clashes with it.
#include <winsock2.h>
#include <ws2tcpip.h>

#include <windows.h>
#else
#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>
#endif

#include <cstddef>
#include <cstdint>

#include "platform/udp_exchange.h"

#ifdef _WIN32
using native_socket = SOCKET;
#else
using native_socket = int;
#endif

inline native_socket native_of(udp_socket socket) {
    return static_cast<native_socket>(socket);
}

// Sends `length` bytes on a socket already connected to `server`. Returns
// false when fewer than one byte went out. One file per system.
bool send_connected(udp_socket socket, const std::uint8_t* data, std::size_t length,
                    const sockaddr_in& server);

// Looks `text` up with getaddrinfo and `flags` and takes its first IPv4
// address. Returns false when there is none. Blocks as long as the system's
// resolver takes.
bool find_first_ipv4_address(const char* text, int flags, std::uint32_t& address);

// Looks `text` up as a host name on a thread of its own and waits at most
// `timeout_ms` for it; a lookup still running then is left to end with the
// process. Returns false when the lookup failed, could not be started or did
// not end in time. A name whose first address is all ones counts as not found:
// the thread hands back one 32-bit value, and that one is the limited
// broadcast, which the send refuses anyway. One file per system.
bool look_up_within(const char* text, int timeout_ms, std::uint32_t& address);
