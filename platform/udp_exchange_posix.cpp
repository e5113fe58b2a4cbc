#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>

#include "platform/udp_exchange.h"

namespace {

int descriptor(udp_socket socket) {
    return static_cast<int>(socket);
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

void start_socket_library() {}

bool open_udp_socket(udp_socket& socket) {
    int made = ::socket(AF_INET, SOCK_DGRAM, IPPROTO_UDP);
    // Started with standard output closed, the socket would take its number
    // and the report line would go to the server; keep it above them instead.
    if (made >= 0 && made <= STDERR_FILENO) {
        const int moved = fcntl(made, F_DUPFD, STDERR_FILENO + 1);
        close(made);
        made = moved;
    }
    if (made < 0) {
        return false;
    }
    socket = static_cast<udp_socket>(made);
    return true;
}

bool resolve_server_address(const char* text, std::uint32_t& address) {
    // All ones is also what inet_addr returns for text it cannot read, so
    // "255.255.255.255" goes on to the lookup like any name.
    const in_addr_t numeric = inet_addr(text);
    if (numeric != INADDR_NONE) {
        address = numeric;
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
    // Once connected, the kernel drops datagrams from every other address and
    // port, and reports the server's closed port to the receive.
    if (connect(descriptor(socket), server, sizeof record) != 0) {
        return false;
    }
    // Linux accepts port 0 in connect but refuses it here, as Windows does.
    ssize_t sent = sendto(descriptor(socket), data, length, 0, server, sizeof record);
    // BSD stacks refuse any address on a connected socket; the plain send
    // there goes to the same server.
    if (sent < 0 && errno == EISCONN) {
        sent = send(descriptor(socket), data, length, 0);
    }
    return sent >= 1;
}

wait_outcome wait_for_reply(udp_socket socket, int timeout_ms) {
    using clock = std::chrono::steady_clock;
    const clock::time_point deadline = clock::now() + std::chrono::milliseconds(timeout_ms);
    pollfd watched;
    watched.fd = descriptor(socket);
    watched.events = POLLIN;
    for (;;) {
        // Counting down to a fixed deadline keeps signals from stretching the wait.
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - clock::now());
        if (left.count() <= 0) {
            return wait_outcome::timed_out;
        }
        watched.revents = 0;
        const int ready = poll(&watched, 1, static_cast<int>(left.count()));
        if (ready > 0) {
            return wait_outcome::reply_ready;
        }
        if (ready < 0 && errno != EINTR) {
            return wait_outcome::timed_out;
        }
    }
}

bool receive_from_server(udp_socket socket, std::uint8_t* buffer, std::size_t capacity,
                         std::uint64_t& received) {
    iovec space;
    space.iov_base = buffer;
    space.iov_len = capacity;
    msghdr message;
    std::memset(&message, 0, sizeof message);
    message.msg_iov = &space;
    message.msg_iovlen = 1;
    // A datagram can vanish between the wait and the receive (a bad checksum
    // is dropped only then); not blocking keeps the run within its time.
    const ssize_t length = recvmsg(descriptor(socket), &message, MSG_DONTWAIT);
    // The kernel cuts a longer datagram to fit and says so in MSG_TRUNC.
    if (length < 1 || (message.msg_flags & MSG_TRUNC) != 0) {
        return false;
    }
    received = static_cast<std::uint64_t>(length);
    return true;
}
