// A UDP socket on a loopback address that a test scripts by hand: it waits
// for the tool's query and answers with whatever bytes the test chooses.
#pragma once

#include <netinet/in.h>

#include <chrono>
#include <cstdint>
#include <string>

#include "support/reply_bytes.h"

struct Responder {
    int fd = -1;
    sockaddr_in address{};  // where it listens, with the port the kernel chose
};

struct Datagram {
    std::string bytes;
    sockaddr_in from{};
};

// Binds to `ip` and `port` (0: any free port). Returns false with `error` set on failure.
bool open_responder(Responder& responder, const char* ip, std::uint16_t port, std::string& error);
void close_responder(Responder& responder);

std::uint16_t port_of(const Responder& responder);

// Waits up to `timeout` for one datagram. Returns false when none came.
bool receive_datagram(const Responder& responder, Datagram& datagram,
                      std::chrono::milliseconds timeout);

// Returns false when the datagram could not be sent whole.
bool send_datagram(const Responder& responder, const sockaddr_in& to, const std::string& bytes);

// A port on 127.0.0.1 that nothing listens on (bound once, then released).
std::uint16_t closed_loopback_port();
