// The socket exchange with the server, the one part of the tool that differs
// between operating systems. The build links exactly one implementation.
// Each step reports one outcome; platform error codes stay inside.
#pragma once

#include <cstddef>
#include <cstdint>

#include "status/outcome.h"

// A descriptor on POSIX, a SOCKET on Windows; wide enough for either.
using udp_socket = std::uintptr_t;

// Starts the socket library where the platform has one. A failure shows up
// later as a socket that cannot be made.
void start_socket_library();

// Makes an IPv4 UDP socket. Returns false when none can be made.
bool open_udp_socket(udp_socket& socket);

// Reads `text` as a numeric IPv4 address in every form inet_addr accepts, or
// else looks it up as a host name and takes its first IPv4 address, waiting
// at most `timeout_ms` for the lookup. Text that is empty or only blanks is no
// address on any system. `address` is in network byte order. Returns false
// when neither works, when the name's first address is all ones, or when the
// lookup has not ended in time; such a lookup runs on and reads `text` until
// it ends, so `text` must live as long as the process (argv does).
bool resolve_server_address(const char* text, int timeout_ms, std::uint32_t& address);

// Sends `length` bytes as one datagram to the server, after tying the socket
// to that address and port so that no other source can answer. Returns false
// when the datagram could not go out.
bool send_to_server(udp_socket socket, std::uint32_t address, std::uint16_t port,
                    const std::uint8_t* data, std::size_t length);

// Waits at most `timeout_ms` in all for something from the server. Returns
// true when a datagram, or an error about the exchange, waits to be received;
// else `failure` is timed_out (nothing came in time, or the wait itself
// failed) or, on Windows only, event_not_created or event_not_selected.
bool wait_for_reply(udp_socket socket, int timeout_ms, status_outcome& failure);

// Receives one datagram of 1 to `capacity` bytes without blocking. Returns
// false for an empty or longer datagram, nothing to read, or an error the
// exchange reported (such as a closed port on the server).
bool receive_from_server(udp_socket socket, std::uint8_t* buffer, std::size_t capacity,
                         std::uint64_t& received);
