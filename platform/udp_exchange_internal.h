// Inside the platform layer only: the system's socket headers and what the
// shared exchange code and the one file per system share with each other.
#pragma once

#include <cstddef>
#include <cstdint>

#include "platform/socket_headers.h"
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

// Looks `text` up as a host name on a thread of its own and waits at most
// `timeout_ms` for it; a lookup still running then is left to end with the
// process. Returns false when the lookup failed, could not be started or did
// not end in time. A name whose first address is all ones counts as not found:
// the thread hands back one 32-bit value, and that one is the limited
// broadcast, which the send refuses anyway. One file per system.
bool look_up_within(const char* text, int timeout_ms, std::uint32_t& address);
