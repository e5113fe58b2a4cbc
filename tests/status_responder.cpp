// A stand-in server for trying the tool and for scripts: answers queries on
// 127.0.0.1 with fixed counts.
//
//   status-responder PORT USERS MAXUSERS [REPLIES [LENGTH]]
//
// Prints the port it listens on (useful with PORT 0), answers REPLIES
// queries (default 1; 0 for no limit) and exits, or exits after 60 seconds
// without a query. LENGTH cuts each reply to that many bytes (a whole one
// is 12), to try a malformed reply. With STATUS_RESPONDER_QUERIES=FILE in
// its environment it adds a line to FILE for each query, for scripts that
// count the datagrams a poller sends.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "support/loopback_responder.h"

int main(int argc, char** argv) {
    if (argc < 4 || argc > 6) {
        std::fprintf(stderr, "Usage: %s PORT USERS MAXUSERS [REPLIES [LENGTH]]\n", argv[0]);
        return 2;
    }
    const auto port = static_cast<std::uint16_t>(std::atoi(argv[1]));
    std::string reply = status_reply(static_cast<std::uint8_t>(std::atoi(argv[2])),
                                     static_cast<std::uint8_t>(std::atoi(argv[3])));
    const long replies = argc >= 5 ? std::atol(argv[4]) : 1;
    if (argc == 6) {
        reply.resize(std::min<std::size_t>(reply.size(), std::strtoul(argv[5], nullptr, 10)));
    }

    Responder responder;
    std::string error;
    if (!open_responder(responder, "127.0.0.1", port, error)) {
        std::fprintf(stderr, "status-responder: %s\n", error.c_str());
        return 1;
    }
    std::printf("%u\n", static_cast<unsigned>(port_of(responder)));
    std::fflush(stdout);

    const char* const count_file = std::getenv("STATUS_RESPONDER_QUERIES");
    for (long answered = 0; replies == 0 || answered < replies; ++answered) {
        Datagram query;
        if (!receive_datagram(responder, query, std::chrono::seconds(60))) {
            std::fprintf(stderr, "status-responder: no query for 60 seconds\n");
            return 1;
        }
        if (count_file != nullptr) {
            if (std::FILE* count = std::fopen(count_file, "a")) {
                (void)std::fputs("query\n", count);
                (void)std::fclose(count);
            }
        }
        if (query.bytes == "BNXI") {
            send_datagram(responder, query.from, reply);
        }
    }
    return 0;
}
