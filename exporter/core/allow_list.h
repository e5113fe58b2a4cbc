// What the exporter may probe, when its operator says: address ranges and
// host names. An empty list allows every target.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "exporter/core/asio.h"

class allow_list {
  public:
    // Adds the entries of `text`, separated by commas: an address, a range
    // ADDRESS/BITS (IPv4 or IPv6), a host name, or *.DOMAIN for every name
    // under DOMAIN. Returns false with `error` naming the first entry it
    // cannot read; the entries before it stay added.
    bool add(std::string_view text, std::string& error);

    // No entry at all: every target passes.
    bool allows_every_target() const {
        return ranges_.empty() && names_.empty() && domains_.empty();
    }

    // A host name as read_target gives it (lower case): listed itself or under
    // a listed domain.
    bool allows_name(std::string_view name) const;

    // Whether some range holds `address`. An IPv4-mapped IPv6 address
    // (::ffff:a.b.c.d) is taken as the IPv4 address it carries.
    bool allows_address(const boost::asio::ip::address& address) const;

  private:
    struct range {
        boost::asio::ip::address_v6 base;  // an IPv4 range as its mapped address
        unsigned bits = 0;                 // over all 128 bits
        bool ipv4 = false;
    };
    std::vector<range> ranges_;
    std::vector<std::string> names_;
    std::vector<std::string> domains_;  // with their leading dot: ".example.org"
};
