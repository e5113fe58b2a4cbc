// Many stand-in servers in one process, for the scaling checks: COUNT UDP
// sockets, one on each loopback address from FIRST up (Linux routes all of
// 127.0.0.0/8 to loopback), all on PORT, answering queries with fixed counts
// and counting the datagrams each address gets.
//
//   status-responders FIRST COUNT PORT USERS MAXUSERS [SILENT]
//
// The last SILENT addresses (default 0) take queries and never answer, as a
// server that is down does. Prints "ready" once every socket is bound. On
// SIGUSR1 it writes one line "ADDRESS:PORT DATAGRAMS" an address, the counts
// since it started, to the file STATUS_RESPONDERS_COUNTS names (whole, by a
// rename); SIGTERM or SIGINT ends it.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/epoll.h>
#include <sys/resource.h>
#include <sys/signalfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "support/reply_bytes.h"

namespace {

int fail(const std::string& what) {
    std::fprintf(stderr, "status-responders: %s: %s\n", what.c_str(), std::strerror(errno));
    return 1;
}

std::string address_text(std::uint32_t address, unsigned port) {
    in_addr raw{};
    raw.s_addr = htonl(address);
    std::array<char, INET_ADDRSTRLEN> text{};
    inet_ntop(AF_INET, &raw, text.data(), text.size());
    return std::string(text.data()) + ":" + std::to_string(port);
}

bool write_counts(const char* file, std::uint32_t first, unsigned port,
                  const std::vector<unsigned long>& counts) {
    const std::string temporary = std::string(file) + ".new";
    std::FILE* out = std::fopen(temporary.c_str(), "w");
    if (out == nullptr) {
        return false;
    }
    for (std::size_t i = 0; i < counts.size(); ++i) {
        std::fprintf(out, "%s %lu\n",
                     address_text(first + static_cast<std::uint32_t>(i), port).c_str(), counts[i]);
    }
    return std::fclose(out) == 0 && std::rename(temporary.c_str(), file) == 0;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 6 || argc > 7) {
        std::fprintf(stderr, "Usage: %s FIRST COUNT PORT USERS MAXUSERS [SILENT]\n", argv[0]);
        return 2;
    }
    in_addr first_raw{};
    if (inet_pton(AF_INET, argv[1], &first_raw) != 1) {
        std::fprintf(stderr, "status-responders: %s is no IPv4 address\n", argv[1]);
        return 2;
    }
    const std::uint32_t first = ntohl(first_raw.s_addr);
    const auto count = static_cast<std::size_t>(std::strtoul(argv[2], nullptr, 10));
    const auto port = static_cast<unsigned>(std::strtoul(argv[3], nullptr, 10));
    const std::string reply = status_reply(static_cast<std::uint8_t>(std::atoi(argv[4])),
                                           static_cast<std::uint8_t>(std::atoi(argv[5])));
    const std::size_t silent = argc == 7 ? std::strtoul(argv[6], nullptr, 10) : 0;
    const char* const counts_file = std::getenv("STATUS_RESPONDERS_COUNTS");

    // A socket an address, beside the standard streams and epoll's.
    rlimit limit{};
    if (getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur < count + 64) {
        limit.rlim_cur = std::min<rlim_t>(count + 64, limit.rlim_max);
        (void)setrlimit(RLIMIT_NOFILE, &limit);
    }
    sigset_t signals;
    sigemptyset(&signals);
    sigaddset(&signals, SIGUSR1);
    sigaddset(&signals, SIGTERM);
    sigaddset(&signals, SIGINT);
    sigprocmask(SIG_BLOCK, &signals, nullptr);
    const int signal_fd = signalfd(-1, &signals, SFD_CLOEXEC);
    const int poller = epoll_create1(EPOLL_CLOEXEC);
    if (signal_fd < 0 || poller < 0) {
        return fail("signalfd or epoll_create1");
    }
    epoll_event event{};
    event.events = EPOLLIN;
    event.data.u64 = count;  // past every socket's index
    epoll_ctl(poller, EPOLL_CTL_ADD, signal_fd, &event);

    std::vector<int> sockets(count, -1);
    for (std::size_t i = 0; i < count; ++i) {
        sockets[i] = socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
        sockaddr_in bound{};
        bound.sin_family = AF_INET;
        bound.sin_port = htons(static_cast<std::uint16_t>(port));
        bound.sin_addr.s_addr = htonl(first + static_cast<std::uint32_t>(i));
        if (sockets[i] < 0 ||
            bind(sockets[i], reinterpret_cast<const sockaddr*>(&bound), sizeof bound) != 0) {
            return fail("cannot bind " + address_text(first + static_cast<std::uint32_t>(i), port));
        }
        event.data.u64 = i;
        if (epoll_ctl(poller, EPOLL_CTL_ADD, sockets[i], &event) != 0) {
            return fail("epoll_ctl");
        }
    }
    std::printf("ready\n");
    std::fflush(stdout);

    std::vector<unsigned long> counts(count, 0);
    std::array<epoll_event, 256> ready{};
    for (;;) {
        const int n = epoll_wait(poller, ready.data(), static_cast<int>(ready.size()), -1);
        if (n < 0 && errno != EINTR) {
            return fail("epoll_wait");
        }
        for (int e = 0; e < n; ++e) {
            const std::size_t i = ready[static_cast<std::size_t>(e)].data.u64;
            if (i == count) {
                signalfd_siginfo info{};
                if (read(signal_fd, &info, sizeof info) != sizeof info) {
                    continue;
                }
                if (info.ssi_signo != SIGUSR1) {
                    return 0;
                }
                if (counts_file != nullptr && !write_counts(counts_file, first, port, counts)) {
                    return fail(std::string("cannot write ") + counts_file);
                }
                continue;
            }
            std::array<char, 1500> bytes{};
            sockaddr_in from{};
            socklen_t from_size = sizeof from;
            for (;;) {
                const ssize_t got = recvfrom(sockets[i], bytes.data(), bytes.size(), 0,
                                             reinterpret_cast<sockaddr*>(&from), &from_size);
                if (got < 0) {
                    break;
                }
                ++counts[i];
                if (i < count - silent && got == 4 && std::memcmp(bytes.data(), "BNXI", 4) == 0) {
                    (void)sendto(sockets[i], reply.data(), reply.size(), 0,
                                 reinterpret_cast<const sockaddr*>(&from), from_size);
                }
                from_size = sizeof from;
            }
        }
    }
}
