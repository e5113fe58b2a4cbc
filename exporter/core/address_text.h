// Addresses as text: whether a text is a numeric IPv4 or IPv6 address, with
// no lookup, read alike on every system (none takes a zero byte, at which
// inet_pton would stop: "::1\0junk" is no address), and an address with its
// port as the exporter writes one.
#pragma once

#include <algorithm>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "exporter/core/asio.h"

// Four decimal numbers from 0 to 255 with dots, no leading zeros: the only
// IPv4 form taken as an address. Other forms ("127.1", "0x7f.1") are left to
// the name lookup, as the tool does. Read here rather than by inet_pton,
// which Windows lets take those forms too.
inline bool is_ipv4_text(std::string_view text) {
    int parts = 0;
    std::size_t i = 0;
    while (parts < 4) {
        const std::size_t begin = i;
        unsigned value = 0;
        while (i < text.size() && i - begin < 3 && text[i] >= '0' && text[i] <= '9') {
            value = value * 10 + static_cast<unsigned>(text[i] - '0');
            ++i;
        }
        const std::size_t digits = i - begin;
        if (digits == 0 || value > 255 || (digits > 1 && text[begin] == '0')) {
            return false;
        }
        ++parts;
        if (parts < 4) {
            if (i >= text.size() || text[i] != '.') {
                return false;
            }
            ++i;
        }
    }
    return i == text.size();
}

// An IPv6 address without a zone ("%eth0"): a zone names an interface of this
// machine, which a target in a scrape's URL has no business choosing. Only
// hexadecimal digits, colons and dots (an IPv4 tail) go to the system's
// reader, which on Windows also takes brackets, ports and zones.
inline bool is_ipv6_text(std::string_view text) {
    const bool plain = std::all_of(text.begin(), text.end(), [](char c) {
        return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F') ||
               c == ':' || c == '.';
    });
    if (text.empty() || !plain) {
        return false;
    }
    boost::system::error_code error;
    (void)boost::asio::ip::make_address_v6(std::string(text), error);
    return !error;
}

// Every numeric IPv4 form the system's own name lookup reads without asking a
// name server, as inet_aton does: one to four parts separated by dots, each
// decimal, octal (a leading 0) or hexadecimal (0x), the last part filling the
// bytes that are left ("127.1", "0x7f000001", "0177.0.0.1"). A name that is
// such a number is this address and is never looked up.
inline std::optional<boost::asio::ip::address_v4> read_numeric_ipv4(std::string_view text) {
    std::uint64_t parts[4] = {};
    std::size_t count = 0;
    std::size_t i = 0;
    while (true) {
        if (count == 4 || i == text.size() || text[i] < '0' || text[i] > '9') {
            return std::nullopt;
        }
        unsigned base = 10;
        if (text[i] == '0') {
            base = 8;
            ++i;
            if (i < text.size() && (text[i] == 'x' || text[i] == 'X')) {
                base = 16;
                ++i;
            }
        }
        const std::size_t digits_start = i;
        std::uint64_t value = 0;
        for (; i < text.size() && text[i] != '.'; ++i) {
            const char c = text[i];
            unsigned digit = 16;
            if (c >= '0' && c <= '9') {
                digit = static_cast<unsigned>(c - '0');
            } else if (base == 16 && c >= 'a' && c <= 'f') {
                digit = static_cast<unsigned>(c - 'a' + 10);
            } else if (base == 16 && c >= 'A' && c <= 'F') {
                digit = static_cast<unsigned>(c - 'A' + 10);
            }
            if (digit >= base) {
                return std::nullopt;
            }
            value = value * base + digit;
            if (value > 0xFFFFFFFFu) {
                return std::nullopt;
            }
        }
        if (base == 16 && i == digits_start) {
            return std::nullopt;  // "0x" with no digit
        }
        parts[count++] = value;
        if (i == text.size()) {
            break;
        }
        ++i;  // the dot; a part must follow it
    }
    // Each part before the last is one byte; the last fills the rest.
    std::uint64_t address = 0;
    for (std::size_t p = 0; p + 1 < count; ++p) {
        if (parts[p] > 0xFF) {
            return std::nullopt;
        }
        address |= parts[p] << (24 - 8 * p);
    }
    const std::uint64_t last = parts[count - 1];
    if (last > (0xFFFFFFFFu >> (8 * (count - 1)))) {
        return std::nullopt;
    }
    return boost::asio::ip::address_v4(static_cast<std::uint32_t>(address | last));
}

// ADDRESS:PORT, an IPv6 address in brackets: how the exporter writes where
// it listens, where a query went and who a client is, in its log and pages.
inline std::string shown_endpoint(const boost::asio::ip::address& address, std::uint16_t port) {
    const std::string text = address.to_string();
    return (address.is_v6() ? "[" + text + "]" : text) + ":" + std::to_string(port);
}
template <class Endpoint>
std::string shown_endpoint(const Endpoint& endpoint) {
    return shown_endpoint(endpoint.address(), endpoint.port());
}
