// Name queries read and answers written, as much of the DNS message format as
// the tests' stub name servers need.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>

struct DnsQuestion {
    std::string name;  // dotted, as asked: "a.example.org"
    std::uint16_t type = 0;
};

inline constexpr std::uint16_t dns_type_a = 1;

// Reads the one question of `query`. Returns false when it cannot be read.
bool read_dns_question(const std::string& query, DnsQuestion& question);

// The answer to `query`: for an A question with `address` given, that one
// address (a minute to live); for any other, no records. Empty when the query
// cannot be read.
std::string dns_answer(const std::string& query,
                       const std::optional<std::array<std::uint8_t, 4>>& address);
