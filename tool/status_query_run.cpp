// The run of the tool: arguments, socket, address, query, bounded wait,
// receive, reply, and the report line that follows on every run.
#include <cstdio>
#include <cstring>

#include "platform/udp_exchange.h"
#include "tool/status_query.h"

namespace {

// The name for the usage line when the system started the program without one.
constexpr const char* fallback_program_name = "status-query";

// Takes the command line through the exchange to the reply's counts. Returns
// false at the first failure, after its one message; the counts keep what was
// read.
bool query_server(int argc, char** argv, std::uint8_t& user_count, std::uint8_t& max_user_count) {
    if (argc != 2 && argc != 3) {
        // Linux hands an empty name to a program started with no arguments at all.
        const bool named = argc > 0 && argv[0] != nullptr && argv[0][0] != '\0';
        const char* name = named ? argv[0] : fallback_program_name;
        (void)std::fprintf(stderr, outcome_message(status_outcome::usage), name);
        return false;
    }
    const std::uint16_t server_port = argc == 3 ? parse_server_port(argv[2]) : default_server_port;

    udp_socket server_socket = 0;
    if (!open_udp_socket(server_socket)) {
        return report_failure(status_outcome::socket_failed);
    }

    std::uint32_t server_address = 0;
    if (!resolve_server_address(argv[1], lookup_wait_ms, server_address)) {
        return report_failure(status_outcome::resolve_failed);
    }

    std::uint8_t packet[packet_buffer_size];
    std::memcpy(packet, status_query_datagram, sizeof status_query_datagram);
    if (!send_to_server(server_socket, server_address, server_port, packet,
                        sizeof status_query_datagram)) {
        return report_failure(status_outcome::send_failed);
    }

    status_outcome wait_failure = status_outcome::timed_out;
    if (!wait_for_reply(server_socket, reply_wait_ms, wait_failure)) {
        return report_failure(wait_failure);
    }

    std::uint64_t received_length = 0;
    if (!receive_from_server(server_socket, packet, sizeof packet, received_length)) {
        return report_failure(status_outcome::receive_failed);
    }
    const std::uint8_t* position = packet;
    std::uint64_t remaining = received_length;
    return read_status_reply(position, remaining, user_count, max_user_count);
}

// Writes "users:N maxusers:M". Returns false when the line did not reach
// standard output (closed or full).
bool write_report_line(std::uint8_t user_count, std::uint8_t max_user_count) {
    const int written =
        std::printf("users:%lu maxusers:%lu\n", static_cast<unsigned long>(user_count),
                    static_cast<unsigned long>(max_user_count));
    // Some C runtimes report a failed write only through the error flag.
    return written >= 0 && std::fflush(stdout) == 0 && std::ferror(stdout) == 0;
}

}  // namespace

int run_status_query(int argc, char** argv) {
    // A failed start shows up as a socket that cannot be made.
    start_socket_library();
    std::uint8_t user_count = 0;
    std::uint8_t max_user_count = 0;

    const bool counts_read = query_server(argc, argv, user_count, max_user_count);

    const bool reported = write_report_line(user_count, max_user_count);

    // Callers read the counts from the line; the status only says whether it holds both.
    return counts_read && reported ? 0 : -1;
}
