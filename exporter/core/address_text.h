// Whether a text is a numeric IPv4 or IPv6 address, with no lookup, read
// alike on every system. Neither takes a zero byte, at which inet_pton would
// stop: "::1\0junk" is no address.
#pragma once

#include <utility>  // Boost 1.74's Asio headers use std::exchange without it

#include <algorithm>
#include <boost/asio/ip/address.hpp>
#include <string>
#include <string_view>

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
