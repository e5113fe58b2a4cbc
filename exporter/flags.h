// The exporter's command line, in Prometheus's style: --name=value or
// --name value, --help and --version.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "exporter/allow_list.h"

// Not in Prometheus's list of default port allocations, whose exporters took
// 9100-9999 and then 10000-10063 by late 2026; 5121 is the servers' own.
inline constexpr std::uint16_t default_listen_port = 10121;

struct listen_address {
    std::string host;  // empty: every address, IPv6 and IPv4
    std::uint16_t port = default_listen_port;
};

// Reads :PORT, HOST:PORT, IPV4:PORT or [IPV6]:PORT. Port 0 takes a free port,
// which the exporter prints when it starts.
bool read_listen_address(std::string_view text, listen_address& address, std::string& error);

struct exporter_options {
    std::vector<listen_address> listen;  // the default when none was given
    double timeout_offset_seconds = 0.5;
    unsigned max_in_flight = 4096;
    unsigned lookup_threads = 16;
    unsigned threads = 0;  // 0: as many as the machine has cores, at most four
    allow_list allowed;
};

enum class command_kind { run, help, version, refused };

struct command_line {
    command_kind kind = command_kind::refused;
    exporter_options options;
    std::string error;  // for `refused`: one line
};

command_line read_command_line(int argc, const char* const* argv);

extern const char* const exporter_help_text;
