// A stand-in name server for benchmarks and scripts: answers every A question
// at once, with 127.0.0.1 or the loopback address a name's first label spells
// with dashes (127-1-0-5.bench.example), until SIGTERM or SIGINT.
//
//   stub-name-server ADDRESS
//
// Listens on UDP port 53 of ADDRESS (a loopback address: binding port 53
// needs root) and prints "ready" once it does.
#include <signal.h>

#include <cstdio>

#include "support/network_namespace.h"
#include "support/stub_name_server.h"

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "Usage: %s ADDRESS\n", argv[0]);
        return 2;
    }
    sigset_t stops;
    sigemptyset(&stops);
    sigaddset(&stops, SIGTERM);
    sigaddset(&stops, SIGINT);
    // Blocked before the serving thread starts, so that it inherits the mask
    // and the signal comes to sigwait below.
    pthread_sigmask(SIG_BLOCK, &stops, nullptr);
    const int fd = bound_udp_socket(argv[1], 53);
    if (fd < 0) {
        std::perror("stub-name-server: binding port 53");
        return 1;
    }
    const StubNameServers server({fd}, {1, std::chrono::milliseconds(0), {}});
    std::printf("ready\n");
    (void)std::fflush(stdout);
    int received = 0;
    (void)sigwait(&stops, &received);
    return 0;
}
