// The reading of a probe's target, strict enough that nothing odd reaches the
// name lookup or the socket.
#include "exporter/core/target.h"

#include <algorithm>
#include <cstdio>

#include "exporter/core/address_text.h"

namespace {

constexpr std::size_t max_name_length = 253;  // without its trailing dot
constexpr std::size_t max_label_length = 63;

bool is_name_character(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
           c == '.' || c == '_';
}

target_reading refused(std::string reason) {
    target_reading reading;
    reading.reason = std::move(reason);
    return reading;
}

// Reads the digits after a colon. Leading zeros are taken; the value must fit
// 1 to 65535.
bool read_port(std::string_view text, std::uint16_t& port) {
    if (text.empty() || text.size() > 5) {
        return false;
    }
    unsigned value = 0;
    for (const char c : text) {
        if (c < '0' || c > '9') {
            return false;
        }
        value = value * 10 + static_cast<unsigned>(c - '0');
    }
    if (value < 1 || value > 65535) {
        return false;
    }
    port = static_cast<std::uint16_t>(value);
    return true;
}

// Checks a host name label by label; returns the reason it is refused, or
// an empty string.
std::string name_fault(std::string_view name) {
    const auto odd = std::find_if_not(name.begin(), name.end(), is_name_character);
    if (odd != name.end()) {
        return "the target has a character no host name has: '" + shown_character(*odd) + "'";
    }
    std::string_view labels = name;
    if (labels.back() == '.') {
        labels.remove_suffix(1);  // the root: "example.org." is a whole name
    }
    if (labels.size() > max_name_length) {
        return "the host name is longer than 253 characters";
    }
    while (true) {
        const std::size_t dot = labels.find('.');
        const std::string_view label = labels.substr(0, dot);
        if (label.empty()) {
            return "the host name has an empty label";
        }
        if (label.size() > max_label_length) {
            return "a label of the host name is longer than 63 characters";
        }
        if (label.front() == '-' || label.back() == '-') {
            return "a label of the host name begins or ends with a hyphen";
        }
        if (dot == std::string_view::npos) {
            return {};
        }
        labels.remove_prefix(dot + 1);
    }
}

}  // namespace

std::string shown_character(char c) {
    if (c >= 0x20 && c < 0x7F) {
        return std::string(1, c);
    }
    char escaped[5];
    (void)std::snprintf(escaped, sizeof escaped, "\\x%02X", static_cast<unsigned char>(c));
    return escaped;
}

target_reading read_target(std::string_view text, std::uint16_t default_port) {
    if (text.empty()) {
        return refused("the target is empty");
    }
    if (text.size() > max_target_length) {
        return refused("the target is longer than " + std::to_string(max_target_length) +
                       " characters");
    }
    // "udp://host:port" would read as a host and a port that is no number.
    if (text.find("://") != std::string_view::npos) {
        return refused("give HOST[:PORT], without a scheme");
    }
    target_reading reading;
    std::string_view host;
    std::string_view port_text;
    bool has_port = false;
    if (text.front() == '[') {
        const std::size_t close = text.find(']');
        if (close == std::string_view::npos) {
            return refused("the target opens a bracket it does not close");
        }
        host = text.substr(1, close - 1);
        const std::string_view rest = text.substr(close + 1);
        if (!rest.empty()) {
            if (rest.front() != ':') {
                return refused("only :PORT may follow the bracketed address");
            }
            port_text = rest.substr(1);
            has_port = true;
        }
        if (!is_ipv6_text(host)) {
            return refused("the brackets hold no IPv6 address");
        }
        reading.target.kind = host_kind::ipv6;
    } else {
        const std::size_t colon = text.find(':');
        host = text.substr(0, colon);
        if (colon != std::string_view::npos) {
            if (text.find(':', colon + 1) != std::string_view::npos) {
                return refused("an IPv6 address goes in brackets: [ADDRESS]:PORT");
            }
            port_text = text.substr(colon + 1);
            has_port = true;
        }
        if (host.empty()) {
            return refused("the target names no host");
        }
        std::string fault = name_fault(host);
        if (!fault.empty()) {
            return refused(std::move(fault));
        }
        reading.target.kind = is_ipv4_text(host) ? host_kind::ipv4 : host_kind::name;
    }
    reading.target.port = default_port;
    if (has_port && !read_port(port_text, reading.target.port)) {
        return refused("the port is not a number from 1 to 65535");
    }
    reading.target.host.assign(host);
    if (reading.target.kind != host_kind::ipv4) {
        // Names and IPv6 addresses compare without regard to case.
        std::string& host_text = reading.target.host;
        std::transform(host_text.begin(), host_text.end(), host_text.begin(), [](char c) {
            return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
        });
    }
    reading.ok = true;
    return reading;
}
