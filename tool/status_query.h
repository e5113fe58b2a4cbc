// The status-query program: the run from the command line to the report line
// "users:N maxusers:M", written on every run, and the pieces it is made of.
#pragma once

#include <cstdint>

#include "status/status_protocol.h"

// Writes `outcome`'s one fixed line on standard error and returns false, so
// that a step of the run ends with `return report_failure(...)`. A line that
// cannot be written has nowhere else to go; the report line and the exit
// status still tell the caller the run failed. Cold, so that the compiler
// lays the path of a whole reply out straight.
[[gnu::cold]] bool report_failure(status_outcome outcome);

// Reads the counts of a reply as read_reply_counts does. Returns false after
// writing its one "Malformed packet (...)" line to standard error when the
// reply is short or its signature is wrong.
bool read_status_reply(const std::uint8_t*& position, std::uint64_t& remaining,
                       std::uint8_t& user_count, std::uint8_t& max_user_count);

// Reads a port as strtol reads base 10 (blanks, one sign, digits up to the
// first other character, 0 when there are none) and keeps the low 16 bits.
std::uint16_t parse_server_port(const char* text);

// Write the help text or the version line on standard output. Return false
// when it could not be written.
bool write_help();
bool write_version();

// Runs one query from the command line to the report line. Returns the exit
// status: 0 when both counts were read and reported, -1 otherwise.
int run_status_query(int argc, char** argv);
