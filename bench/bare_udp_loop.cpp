// The least a prober does, for the exporter's benchmark of its limit:
// THREADS threads, each keeping IN_FLIGHT queries under way on sockets of
// their own (made non-blocking at once, connected to the next loopback
// address from 127.1.0.0, a fresh source port each), waiting on one epoll
// set, reading the reply and closing, for SECONDS. Prints one line:
//   exchanges=N seconds=S rate=R
//
//   bare-udp-loop PORT THREADS IN_FLIGHT SECONDS
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <thread>
#include <vector>

namespace {

std::atomic<long> next_target{0};
std::atomic<long> exchanges{0};

// A socket with the query sent to the next address, in `set`; -1 when none
// could be made.
int begin_exchange(int set, unsigned short port) {
    const long n = next_target.fetch_add(1) % 1000000;
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(port);
    to.sin_addr.s_addr = htonl((127u << 24) | (static_cast<unsigned>(1 + n / 65536) << 16) |
                               static_cast<unsigned>(n % 65536));
    const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, IPPROTO_UDP);
    epoll_event wanted{};
    wanted.events = EPOLLIN;
    wanted.data.fd = fd;
    if (fd < 0 || connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0 ||
        epoll_ctl(set, EPOLL_CTL_ADD, fd, &wanted) != 0 || send(fd, "BNXI", 4, 0) != 4) {
        if (fd >= 0) {
            close(fd);
        }
        return -1;
    }
    return fd;
}

void run(unsigned short port, int in_flight, std::chrono::steady_clock::time_point until) {
    const int set = epoll_create1(EPOLL_CLOEXEC);
    for (int i = 0; i < in_flight; ++i) {
        (void)begin_exchange(set, port);
    }
    epoll_event events[256];
    char reply[1501];
    while (std::chrono::steady_clock::now() < until) {
        const int got = epoll_wait(set, events, 256, 100);
        for (int i = 0; i < got; ++i) {
            const int fd = events[i].data.fd;
            if (recv(fd, reply, sizeof reply, MSG_DONTWAIT) > 0) {
                exchanges.fetch_add(1, std::memory_order_relaxed);
            }
            close(fd);
            (void)begin_exchange(set, port);
        }
    }
    close(set);
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 5) {
        std::fprintf(stderr, "Usage: %s PORT THREADS IN_FLIGHT SECONDS\n", argv[0]);
        return 2;
    }
    const auto port = static_cast<unsigned short>(std::atoi(argv[1]));
    const int threads = std::atoi(argv[2]);
    const int in_flight = std::atoi(argv[3]);
    const double seconds = std::atof(argv[4]);
    const auto began = std::chrono::steady_clock::now();
    const auto until = began + std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                                   std::chrono::duration<double>(seconds));
    std::vector<std::thread> workers;
    for (int i = 0; i < threads; ++i) {
        workers.emplace_back(run, port, in_flight, until);
    }
    for (std::thread& worker : workers) {
        worker.join();
    }
    const double took =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count();
    std::printf("exchanges=%ld seconds=%.3f rate=%.0f\n", exchanges.load(), took,
                static_cast<double>(exchanges.load()) / took);
}
