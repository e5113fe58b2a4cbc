// The socket exchange on POSIX systems: a lookup thread joined against a
// deadline, a connected UDP socket, poll for the bounded wait, recvmsg to see
// a datagram that did not fit.
#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <sys/uio.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <ctime>

#include "platform/name_lookup.h"
#include "platform/udp_exchange.h"
#include "platform/udp_exchange_internal.h"

namespace {

// The thread's one input is the text, which lives as long as the process, and
// its one output the value it returns: a run that stops waiting leaves it
// nothing of the run's to write into.
void* look_up_on_thread(void* text) {
    // Left as it is when nothing is found.
    std::uint32_t address = INADDR_NONE;
    (void)find_first_ipv4_address(static_cast<const char*>(text), false, address);
    // A number carried in the result, never a pointer anyone follows.
    return reinterpret_cast<void*>(  // NOLINT(performance-no-int-to-ptr)
        static_cast<std::uintptr_t>(address));
}

}  // namespace

void start_socket_library() {}

// getaddrinfo_a would bound the wait too, but its request block must stay
// valid until the lookup ends, which no wait that gives up can promise
// without storage that outlives the run.
bool look_up_within(const char* text, int timeout_ms, std::uint32_t& address) {
    // The monotonic clock: a change of the system time neither stretches nor
    // cuts the bound, and the join is not ended early by signals.
    timespec deadline;
    clock_gettime(CLOCK_MONOTONIC, &deadline);
    deadline.tv_sec += timeout_ms / 1000;
    deadline.tv_nsec += static_cast<long>(timeout_ms % 1000) * 1000000L;
    if (deadline.tv_nsec >= 1000000000L) {
        deadline.tv_sec += 1;
        deadline.tv_nsec -= 1000000000L;
    }
    pthread_t lookup;
    if (pthread_create(&lookup, nullptr, look_up_on_thread, const_cast<char*>(text)) != 0) {
        return false;
    }
    void* result = nullptr;
    if (pthread_clockjoin_np(lookup, &result, CLOCK_MONOTONIC, &deadline) != 0) {
        // Still running: it ends by itself or with the process.
        pthread_detach(lookup);
        return false;
    }
    address = static_cast<std::uint32_t>(reinterpret_cast<std::uintptr_t>(result));
    return address != INADDR_NONE;
}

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

bool send_connected(udp_socket socket, const std::uint8_t* data, std::size_t length,
                    const sockaddr_in& server) {
    // Linux accepts port 0 in connect but refuses it here, as Windows does.
    ssize_t sent = sendto(native_of(socket), data, length, 0,
                          reinterpret_cast<const sockaddr*>(&server), sizeof server);
    // BSD stacks refuse any address on a connected socket; the plain send
    // there goes to the same server.
    if (sent < 0 && errno == EISCONN) {
        sent = send(native_of(socket), data, length, 0);
    }
    return sent >= 1;
}

bool wait_for_reply(udp_socket socket, int timeout_ms, status_outcome& failure) {
    using clock = std::chrono::steady_clock;
    const clock::time_point deadline = clock::now() + std::chrono::milliseconds(timeout_ms);
    pollfd watched;
    watched.fd = native_of(socket);
    watched.events = POLLIN;
    for (;;) {
        // Counting down to a fixed deadline keeps signals from stretching the wait.
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - clock::now());
        if (left.count() <= 0) {
            failure = status_outcome::timed_out;
            return false;
        }
        watched.revents = 0;
        const int ready = poll(&watched, 1, static_cast<int>(left.count()));
        if (ready > 0) {
            return true;
        }
        if (ready < 0 && errno != EINTR) {
            failure = status_outcome::timed_out;
            return false;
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
    const ssize_t length = recvmsg(native_of(socket), &message, MSG_DONTWAIT);
    // The kernel cuts a longer datagram to fit and says so in MSG_TRUNC.
    if (length < 1 || (message.msg_flags & MSG_TRUNC) != 0) {
        return false;
    }
    received = static_cast<std::uint64_t>(length);
    return true;
}
