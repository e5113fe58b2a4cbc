// The first IPv4 address of a name by the system's resolver, the one lookup
// of this kind in the project: the tool's exchange and any other caller that
// may block share it.
#pragma once

#include <cstdint>

// Reads `text` with getaddrinfo, for IPv4 alone, and takes the first address
// in network byte order; with `numeric_only` numbers are read and nothing is
// looked up. Returns false when there is none. Blocks for as long as the
// system's resolver takes.
bool find_first_ipv4_address(const char* text, bool numeric_only, std::uint32_t& address);
