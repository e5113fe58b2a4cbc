// The status query: one "BNXI" datagram to the server, one "BNXR" reply back,
// and one report line, "users:N maxusers:M", on every run.
#pragma once

#include <cstddef>
#include <cstdint>

// The query datagram: these four bytes and nothing before or after them.
inline constexpr std::uint8_t status_query_datagram[4] = {'B', 'N', 'X', 'I'};

inline constexpr std::uint16_t default_server_port = 5121;

// A reply longer than this is refused rather than read in part.
inline constexpr std::size_t packet_buffer_size = 1500;

inline constexpr int reply_wait_ms = 10000;

// Reads the user count (byte 10) and the max user count (byte 11) of a reply
// that opens with "BNXR", writing each count only when its byte is there.
// Returns false after writing one "Malformed packet (...)" line to standard
// error when the reply is short or its signature is wrong.
bool read_status_reply(const std::uint8_t*& position, std::uint64_t& remaining,
                       std::uint8_t& user_count, std::uint8_t& max_user_count);

// Reads a port as strtol reads base 10 (blanks, one sign, digits up to the
// first other character, 0 when there are none) and keeps the low 16 bits.
std::uint16_t parse_server_port(const char* text);

// The help text and the version line, on standard output. Return false when
// they could not be written.
bool write_help();
bool write_version();

// The whole run, from the command line to the report line. Returns the exit
// status: 0 when both counts were read and reported, -1 otherwise.
int run_status_query(int argc, char** argv);
