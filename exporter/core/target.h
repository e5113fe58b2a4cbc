// What /probe?target= names: a host (an IPv4 address, an IPv6 address in
// brackets, or a host name) and a port, read with no lookup and no I/O.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

enum class host_kind { ipv4, ipv6, name };

struct probe_target {
    std::string host;  // a name in lower case; an IPv6 address without its brackets
    host_kind kind = host_kind::name;
    std::uint16_t port = 0;
};

// The longest target taken: a 253-character name with a trailing dot, a
// colon and five digits, with a little room to spare.
inline constexpr std::size_t max_target_length = 262;

struct target_reading {
    bool ok = false;
    probe_target target;
    std::string reason;  // one line saying what is wrong, when !ok
};

// Reads HOST[:PORT] or [IPV6][:PORT]; the port is `default_port` when left
// out. Refuses, with a reason, an empty or over-long target, a port outside
// 1-65535, an IPv6 address without brackets, and any character or label that
// no host name has.
target_reading read_target(std::string_view text, std::uint16_t default_port);

// The text to show a user for a byte of a target: the character itself when
// it is printable ASCII, else \xNN.
std::string shown_character(char c);

// A target written back as HOST:PORT ([IPV6]:PORT), the port always given:
// read again, it is the same target.
std::string shown_target(const probe_target& target);
