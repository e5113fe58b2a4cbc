// Which client a request came from, as the rate limit and the password
// checks tell clients apart: an IPv4 address (mapped into IPv6 or not) by
// itself, an IPv6 address by its /64, the least a network hands one host.
#pragma once

#include <algorithm>
#include <string>

#include "exporter/core/asio.h"

inline std::string client_of(const boost::asio::ip::address& address) {
    if (address.is_v4()) {
        return address.to_string();
    }
    const boost::asio::ip::address_v6 v6 = address.to_v6();
    if (v6.is_v4_mapped()) {
        return boost::asio::ip::make_address_v4(boost::asio::ip::v4_mapped, v6).to_string();
    }
    boost::asio::ip::address_v6::bytes_type bytes = v6.to_bytes();
    std::fill(bytes.begin() + 8, bytes.end(), 0);
    return boost::asio::ip::address_v6(bytes).to_string() + "/64";
}
