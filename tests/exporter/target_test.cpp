// The target parser: what /probe?target= takes, and the one-line reason for
// everything it refuses.
#include <gtest/gtest.h>

#include <string>

#include "exporter/core/target.h"

namespace {

TEST(ReadTarget, TakesHostsAndPorts) {
    struct Case {
        std::string text;
        std::string host;
        host_kind kind;
        std::uint16_t port;
    };
    const Case cases[] = {
        {"127.0.0.1", "127.0.0.1", host_kind::ipv4, 5121},
        {"127.0.0.1:5122", "127.0.0.1", host_kind::ipv4, 5122},
        {"192.0.2.1:1", "192.0.2.1", host_kind::ipv4, 1},
        {"192.0.2.1:65535", "192.0.2.1", host_kind::ipv4, 65535},
        {"192.0.2.1:05121", "192.0.2.1", host_kind::ipv4, 5121},
        {"[::1]", "::1", host_kind::ipv6, 5121},
        {"[::1]:7777", "::1", host_kind::ipv6, 7777},
        {"[2001:DB8::1]:7777", "2001:db8::1", host_kind::ipv6, 7777},
        {"[::ffff:192.0.2.1]", "::ffff:192.0.2.1", host_kind::ipv6, 5121},
        {"Game1.Example.ORG:5121", "game1.example.org", host_kind::name, 5121},
        {"example.org.", "example.org.", host_kind::name, 5121},
        {"localhost", "localhost", host_kind::name, 5121},
        {"_srv.host-1.example", "_srv.host-1.example", host_kind::name, 5121},
        // Other numeric forms are names here: the lookup reads them, as in the tool.
        {"127.1", "127.1", host_kind::name, 5121},
        {"256.1.1.1", "256.1.1.1", host_kind::name, 5121},
        {"010.0.0.1", "010.0.0.1", host_kind::name, 5121},
        {"1.2.3.4.5", "1.2.3.4.5", host_kind::name, 5121},
        {"0.0.0.0", "0.0.0.0", host_kind::ipv4, 5121},
        {"255.255.255.255", "255.255.255.255", host_kind::ipv4, 5121},
        {std::string(63, 'a') + ".org", std::string(63, 'a') + ".org", host_kind::name, 5121},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        const target_reading reading = read_target(c.text, 5121);
        ASSERT_TRUE(reading.ok) << reading.reason;
        EXPECT_EQ(reading.target.host, c.host);
        EXPECT_EQ(reading.target.kind, c.kind);
        EXPECT_EQ(reading.target.port, c.port);
    }
}

TEST(ReadTarget, RefusesWithOneLineReason) {
    // A name of 253 characters: four labels of 63 and a dot between each.
    const std::string longest_name = std::string(63, 'a') + "." + std::string(63, 'b') + "." +
                                     std::string(63, 'c') + "." + std::string(61, 'd');
    struct Case {
        std::string text;
        const char* reason;
    };
    const Case cases[] = {
        {"", "the target is empty"},
        {std::string(263, 'a'), "the target is longer than 262 characters"},
        {longest_name + "e", "the host name is longer than 253 characters"},
        {"host:0", "the port is not a number from 1 to 65535"},
        {"host:65536", "the port is not a number from 1 to 65535"},
        {"host:", "the port is not a number from 1 to 65535"},
        {"host:+80", "the port is not a number from 1 to 65535"},
        {"host:-1", "the port is not a number from 1 to 65535"},
        {"host:123456", "the port is not a number from 1 to 65535"},
        {"host:80x", "the port is not a number from 1 to 65535"},
        {"host: 80", "the port is not a number from 1 to 65535"},
        {":5121", "the target names no host"},
        {"udp://127.0.0.1:23202", "give HOST[:PORT], without a scheme"},
        {"http://server1.example.org", "give HOST[:PORT], without a scheme"},
        {"::1", "an IPv6 address goes in brackets: [ADDRESS]:PORT"},
        {"host:1:2", "an IPv6 address goes in brackets: [ADDRESS]:PORT"},
        {"[::1", "the target opens a bracket it does not close"},
        {"[::1]5121", "only :PORT may follow the bracketed address"},
        {"[::1]:", "the port is not a number from 1 to 65535"},
        {"[]", "the brackets hold no IPv6 address"},
        {"[127.0.0.1]", "the brackets hold no IPv6 address"},
        {"[fe80::1%eth0]", "the brackets hold no IPv6 address"},
        {std::string("[2001::\0\0]", 10), "the brackets hold no IPv6 address"},
        {"[example.org]", "the brackets hold no IPv6 address"},
        {"[[::1]]", "only :PORT may follow the bracketed address"},
        {"[::1]:80]", "the port is not a number from 1 to 65535"},
        {"a b", "the target has a character no host name has: ' '"},
        {"host/path", "the target has a character no host name has: '/'"},
        {"user@host", "the target has a character no host name has: '@'"},
        {std::string("ho\0st", 5), "the target has a character no host name has: '\\x00'"},
        {"host\n", "the target has a character no host name has: '\\x0A'"},
        {"h\xC3\xA9te", "the target has a character no host name has: '\\xC3'"},
        {"a..b", "the host name has an empty label"},
        {".a", "the host name has an empty label"},
        {".", "the host name has an empty label"},
        {std::string(64, 'a'), "a label of the host name is longer than 63 characters"},
        {"-opt", "a label of the host name begins or ends with a hyphen"},
        {"a.b-", "a label of the host name begins or ends with a hyphen"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        const target_reading reading = read_target(c.text, 5121);
        EXPECT_FALSE(reading.ok);
        EXPECT_EQ(reading.reason, c.reason);
    }
    EXPECT_TRUE(read_target(longest_name, 5121).ok);
    EXPECT_TRUE(read_target(longest_name + ".:65535", 5121).ok);
}

}  // namespace
