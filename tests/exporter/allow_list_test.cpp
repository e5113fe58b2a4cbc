// The allow-list: ranges of either family, names and domains, and the
// entries it refuses to read.
#include <gtest/gtest.h>

#include <string>

#include "exporter/core/allow_list.h"

namespace {

using boost::asio::ip::make_address;

TEST(AllowList, HoldsWhatWasListedAndNothingElse) {
    allow_list allowed;
    std::string error;
    ASSERT_TRUE(allowed.add("192.0.2.0/24, 198.51.100.7,2001:db8::/32", error)) << error;
    ASSERT_TRUE(allowed.add("game1.example.org,*.servers.example.net, ::ffff:10.0.0.0/104", error))
        << error;
    struct Case {
        const char* address;
        bool allowed;
    };
    const Case addresses[] = {
        {"192.0.2.0", true},    {"192.0.2.255", true},      {"192.0.3.0", false},
        {"198.51.100.7", true}, {"198.51.100.8", false},    {"2001:db8::1", true},
        {"2001:db9::1", false}, {"::ffff:192.0.2.9", true},  // a mapped address is its IPv4
        {"10.1.2.3", true},     {"11.0.0.1", false},        {"127.0.0.1", false},
    };
    for (const Case& c : addresses) {
        SCOPED_TRACE(c.address);
        EXPECT_EQ(allowed.allows_address(make_address(c.address)), c.allowed);
    }
    const Case names[] = {
        {"game1.example.org", true},       {"game1.example.org.", true},
        {"game2.example.org", false},      {"a.servers.example.net", true},
        {"a.b.servers.example.net", true}, {"servers.example.net", false},
        {"xservers.example.net", false},   {"example.org", false},
    };
    for (const Case& c : names) {
        SCOPED_TRACE(c.address);
        EXPECT_EQ(allowed.allows_name(c.address), c.allowed);
    }
}

TEST(AllowList, KeepsTheFamiliesApart) {
    allow_list everything_v6;
    allow_list everything_v4;
    std::string error;
    ASSERT_TRUE(everything_v6.add("::/0", error));
    ASSERT_TRUE(everything_v4.add("0.0.0.0/0", error));
    EXPECT_FALSE(everything_v6.allows_address(make_address("192.0.2.1")));
    EXPECT_TRUE(everything_v6.allows_address(make_address("2001:db8::1")));
    EXPECT_TRUE(everything_v4.allows_address(make_address("192.0.2.1")));
    EXPECT_FALSE(everything_v4.allows_address(make_address("2001:db8::1")));
}

TEST(AllowList, RefusesWhatIsNeitherAddressNorName) {
    const char* const entries[] = {
        "192.0.2.0/33", "192.0.2.0/", "192.0.2.0/x", "2001:db8::/129", "host:80",
        "bad host",     "*.",         "a..b",        "example.org/8",  "*",
    };
    for (const char* entry : entries) {
        SCOPED_TRACE(entry);
        allow_list allowed;
        std::string error;
        EXPECT_FALSE(allowed.add(entry, error));
        EXPECT_NE(error.find(entry), std::string::npos) << error;
    }
    allow_list blank;
    std::string error;
    EXPECT_TRUE(blank.add(" , ,", error));
    EXPECT_TRUE(blank.allows_every_target());
}

}  // namespace
