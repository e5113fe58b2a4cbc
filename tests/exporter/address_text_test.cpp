// The numeric IPv4 forms read as the system's lookup reads them, and the
// strict dotted form the target parser takes as an address.
#include "exporter/core/address_text.h"

#include <gtest/gtest.h>

#include <optional>

namespace {

TEST(NumericIpv4, ReadsEveryFormTheSystemLookupReads) {
    struct Case {
        const char* text;
        std::optional<const char*> address;
    };
    const Case cases[] = {
        {"127.0.0.1", "127.0.0.1"},
        {"127.1", "127.0.0.1"},
        {"1.2.3", "1.2.0.3"},
        {"0x7f000001", "127.0.0.1"},
        {"2130706433", "127.0.0.1"},
        {"0177.0.0.1", "127.0.0.1"},
        {"0XfF.0xFF.0.1", "255.255.0.1"},
        {"1.16777215", "1.255.255.255"},
        {"4294967295", "255.255.255.255"},
        {"0", "0.0.0.0"},
        {"08", std::nullopt},
        {"0x", std::nullopt},
        {"4294967296", std::nullopt},
        {"1.16777216", std::nullopt},
        {"256.1.1.1", std::nullopt},
        {"1.2.3.4.5", std::nullopt},
        {"1.2.3.", std::nullopt},
        {"1..2", std::nullopt},
        {"", std::nullopt},
        {"a.example.org", std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        const auto read = read_numeric_ipv4(c.text);
        ASSERT_EQ(read.has_value(), c.address.has_value());
        if (read) {
            EXPECT_EQ(read->to_string(), *c.address);
        }
    }
}

TEST(Ipv4Text, TakesFourDecimalsWithoutLeadingZerosOnly) {
    for (const char* text : {"0.0.0.0", "192.0.2.1", "255.255.255.255"}) {
        EXPECT_TRUE(is_ipv4_text(text)) << text;
    }
    for (const char* text :
         {"127.1", "010.0.0.1", "256.0.0.1", "1.2.3.4.", " 1.2.3.4", "1.2.3.4x"}) {
        EXPECT_FALSE(is_ipv4_text(text)) << text;
    }
}

}  // namespace
