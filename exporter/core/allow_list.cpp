// The allow-list: ranges compared bit by bit over IPv6 (IPv4 mapped into it),
// names compared whole or by their domain.
#include "exporter/core/allow_list.h"

#include <algorithm>
#include <array>
#include <charconv>

#include "exporter/core/address_text.h"
#include "exporter/core/target.h"
#include "exporter/core/text_reading.h"

namespace {

using boost::asio::ip::address;
using boost::asio::ip::address_v6;

address_v6 as_v6(const address& a) {
    if (a.is_v4()) {
        return boost::asio::ip::make_address_v6(boost::asio::ip::v4_mapped, a.to_v4());
    }
    return a.to_v6();
}

bool same_prefix(const address_v6& a, const address_v6& b, unsigned bits) {
    const std::array<unsigned char, 16> x = a.to_bytes();
    const std::array<unsigned char, 16> y = b.to_bytes();
    unsigned byte = 0;
    for (; bits >= 8; bits -= 8, ++byte) {
        if (x[byte] != y[byte]) {
            return false;
        }
    }
    if (bits == 0) {
        return true;
    }
    const auto mask = static_cast<unsigned char>(0xFF << (8 - bits));
    return (x[byte] & mask) == (y[byte] & mask);
}

}  // namespace

bool allow_list::add(std::string_view text, std::string& error) {
    while (!text.empty()) {
        const std::size_t comma = text.find(',');
        const std::string_view entry = trimmed(text.substr(0, comma));
        text = comma == std::string_view::npos ? std::string_view() : text.substr(comma + 1);
        if (entry.empty()) {
            continue;
        }
        const std::size_t slash = entry.find('/');
        const std::string_view host = entry.substr(0, slash);
        if (is_ipv4_text(host) || is_ipv6_text(host)) {
            const address base = boost::asio::ip::make_address(std::string(host));
            const unsigned width = base.is_v4() ? 32 : 128;
            unsigned bits = width;
            if (slash != std::string_view::npos) {
                const std::string_view digits = entry.substr(slash + 1);
                const auto [end, fault] =
                    std::from_chars(digits.data(), digits.data() + digits.size(), bits);
                if (digits.empty() || fault != std::errc() ||
                    end != digits.data() + digits.size() || bits > width) {
                    error = "not a range: " + std::string(entry);
                    return false;
                }
            }
            const unsigned over_v6 = base.is_v4() ? bits + 96 : bits;
            // ::ffff:a.b.c.d/104 is the IPv4 range a.b.c.d/8 written the long way.
            const bool ipv4 = base.is_v4() || (as_v6(base).is_v4_mapped() && over_v6 >= 96);
            ranges_.push_back({as_v6(base), over_v6, ipv4});
            continue;
        }
        if (entry.find(':') != std::string_view::npos) {
            error = "not an address, a range or a host name: " + std::string(entry);
            return false;
        }
        const bool domain = entry.size() > 2 && entry.substr(0, 2) == "*.";
        const std::string_view name = domain ? entry.substr(2) : entry;
        const target_reading reading = read_target(name, 1);
        if (slash != std::string_view::npos || !reading.ok ||
            reading.target.kind != host_kind::name) {
            error = "not an address, a range or a host name: " + std::string(entry);
            return false;
        }
        std::string lower = reading.target.host;
        if (lower.back() == '.') {
            lower.pop_back();
        }
        if (domain) {
            domains_.push_back("." + lower);
        } else {
            names_.push_back(lower);
        }
    }
    return true;
}

bool allow_list::allows_name(std::string_view name) const {
    if (!name.empty() && name.back() == '.') {
        name.remove_suffix(1);
    }
    const auto under = [name](const std::string& domain) {
        return name.size() > domain.size() && name.substr(name.size() - domain.size()) == domain;
    };
    return std::find(names_.begin(), names_.end(), name) != names_.end() ||
           std::any_of(domains_.begin(), domains_.end(), under);
}

bool allow_list::allows_address(const address& a) const {
    const address_v6 v6 = as_v6(a);
    // An IPv4 range never takes an IPv6 address, nor "::/0" an IPv4 one.
    const bool ipv4 = v6.is_v4_mapped();
    return std::any_of(ranges_.begin(), ranges_.end(), [&](const range& r) {
        return r.ipv4 == ipv4 && same_prefix(v6, r.base, r.bits);
    });
}
