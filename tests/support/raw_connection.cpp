// The connection's socket, its sends, and its reads with a deadline.
#include "support/raw_connection.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

using std::chrono::milliseconds;
using std::chrono::steady_clock;

raw_connection::raw_connection(const std::string& host, std::uint16_t port) {
    fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    inet_pton(AF_INET, host.c_str(), &address.sin_addr);
    if (fd_ >= 0 &&
        connect(fd_, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
        close(fd_);
        fd_ = -1;
    }
}

raw_connection::~raw_connection() {
    hang_up();
}

bool raw_connection::send(const std::string& bytes) const {
    return fd_ >= 0 && ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL) ==
                           static_cast<ssize_t>(bytes.size());
}

std::string raw_connection::receive(milliseconds wait, bool* closed) const {
    std::string got;
    const auto deadline = steady_clock::now() + wait;
    bool ended = false;
    while (fd_ >= 0 && !ended) {
        const auto left = std::chrono::duration_cast<milliseconds>(deadline - steady_clock::now());
        pollfd watched{fd_, POLLIN, 0};
        if (left.count() <= 0 || poll(&watched, 1, static_cast<int>(left.count())) != 1) {
            break;
        }
        char buffer[4096];
        const ssize_t n = recv(fd_, buffer, sizeof buffer, 0);
        if (n <= 0) {
            ended = true;
        } else {
            got.append(buffer, static_cast<std::size_t>(n));
        }
    }
    if (closed != nullptr) {
        *closed = ended;
    }
    return got;
}

void raw_connection::hang_up() {
    if (fd_ >= 0) {
        close(fd_);
        fd_ = -1;
    }
}
