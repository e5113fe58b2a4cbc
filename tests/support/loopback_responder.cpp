// The scripted responder: a plain UDP socket on a loopback address.
#include "loopback_responder.h"

#include <arpa/inet.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

bool open_responder(Responder& responder, const char* ip, std::uint16_t port, std::string& error) {
    responder.fd = socket(AF_INET, SOCK_DGRAM, IPPROTO_UDP);
    if (responder.fd < 0) {
        error = std::string("socket: ") + std::strerror(errno);
        return false;
    }
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    if (inet_pton(AF_INET, ip, &address.sin_addr) != 1) {
        error = std::string("not an IPv4 address: ") + ip;
        return false;
    }
    if (bind(responder.fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        error = std::string("bind ") + ip + ": " + std::strerror(errno);
        return false;
    }
    socklen_t length = sizeof responder.address;
    if (getsockname(responder.fd, reinterpret_cast<sockaddr*>(&responder.address), &length) != 0) {
        error = std::string("getsockname: ") + std::strerror(errno);
        return false;
    }
    return true;
}

void close_responder(Responder& responder) {
    if (responder.fd >= 0) {
        close(responder.fd);
        responder.fd = -1;
    }
}

std::uint16_t port_of(const Responder& responder) {
    return ntohs(responder.address.sin_port);
}

bool receive_datagram(const Responder& responder, Datagram& datagram,
                      std::chrono::milliseconds timeout) {
    pollfd watched{responder.fd, POLLIN, 0};
    if (poll(&watched, 1, static_cast<int>(timeout.count())) != 1) {
        return false;
    }
    char buffer[65536];
    socklen_t length = sizeof datagram.from;
    const ssize_t got = recvfrom(responder.fd, buffer, sizeof buffer, MSG_DONTWAIT,
                                 reinterpret_cast<sockaddr*>(&datagram.from), &length);
    if (got < 0) {
        return false;
    }
    datagram.bytes.assign(buffer, static_cast<std::size_t>(got));
    return true;
}

bool send_datagram(const Responder& responder, const sockaddr_in& to, const std::string& bytes) {
    const ssize_t sent = sendto(responder.fd, bytes.data(), bytes.size(), 0,
                                reinterpret_cast<const sockaddr*>(&to), sizeof to);
    return sent == static_cast<ssize_t>(bytes.size());
}

std::uint16_t closed_loopback_port() {
    Responder probe;
    std::string error;
    const std::uint16_t port = open_responder(probe, "127.0.0.1", 0, error) ? port_of(probe) : 0;
    close_responder(probe);
    return port;
}
