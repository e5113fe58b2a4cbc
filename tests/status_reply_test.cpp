#include <gtest/gtest.h>

#include <cstdint>
#include <string>

#include "support/reply_bytes.h"
#include "tool/status_query.h"

namespace {

// Counts the reader must overwrite only when their bytes are there.
constexpr std::uint8_t untouched_users = 7;
constexpr std::uint8_t untouched_max = 9;

std::string reply(std::uint8_t users, std::uint8_t max, std::size_t extra = 0) {
    return status_reply(users, max, extra);
}

TEST(ReadStatusReply, TakesCountsOrNamesWhatIsMissing) {
    struct Case {
        const char* name;
        std::string bytes;
        bool complete;
        std::uint8_t users;
        std::uint8_t max;
        const char* message;
    };
    const Case cases[] = {
        {"empty", "", false, untouched_users, untouched_max, "Malformed packet (no signature)\n"},
        {"one byte", "B", false, untouched_users, untouched_max,
         "Malformed packet (no signature)\n"},
        {"three bytes", "BNX", false, untouched_users, untouched_max,
         "Malformed packet (no signature)\n"},
        {"the query echoed back", "BNXI", false, untouched_users, untouched_max,
         "Malformed packet (bad signature)\n"},
        {"lower case signature", "bnxr" + reply(1, 2).substr(4), false, untouched_users,
         untouched_max, "Malformed packet (bad signature)\n"},
        {"first byte wrong", "CNXR" + reply(1, 2).substr(4), false, untouched_users, untouched_max,
         "Malformed packet (bad signature)\n"},
        {"signature only", "BNXR", false, untouched_users, untouched_max,
         "Malformed packet (no port/other unknowns)\n"},
        {"five bytes after the signature", reply(1, 2).substr(0, 9), false, untouched_users,
         untouched_max, "Malformed packet (no port/other unknowns)\n"},
        {"ten bytes", reply(1, 2).substr(0, 10), false, untouched_users, untouched_max,
         "Malformed packet (no user count)\n"},
        {"eleven bytes", reply(12, 2).substr(0, 11), false, 12, untouched_max,
         "Malformed packet (no max user count)\n"},
        {"twelve bytes", reply(12, 64), true, 12, 64, ""},
        {"bytes past the counts", reply(12, 64, 1488), true, 12, 64, ""},
        {"largest counts", reply(0xFF, 0xFF), true, 255, 255, ""},
        {"zero counts", reply(0, 0), true, 0, 0, ""},
        {"more users than the maximum", reply(64, 12), true, 64, 12, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::uint8_t* position = reinterpret_cast<const std::uint8_t*>(c.bytes.data());
        std::uint64_t remaining = c.bytes.size();
        std::uint8_t users = untouched_users;
        std::uint8_t max = untouched_max;

        testing::internal::CaptureStderr();
        const bool complete = read_status_reply(position, remaining, users, max);
        const std::string message = testing::internal::GetCapturedStderr();

        EXPECT_EQ(complete, c.complete);
        EXPECT_EQ(users, c.users);
        EXPECT_EQ(max, c.max);
        EXPECT_EQ(message, c.message);
    }
}

TEST(ParseServerPort, ReadsLikeStrtolAndKeepsTheLowSixteenBits) {
    struct Case {
        const char* text;
        std::uint16_t port;
    };
    const Case cases[] = {
        {"5121", 5121},
        {"0", 0},
        {"65535", 65535},
        {"65536", 0},
        {"70000", 4464},
        {"-1", 65535},
        {"-65535", 1},
        {"12ab", 12},
        {"ab", 0},
        {"", 0},
        {"  \t42", 42},
        {"+42", 42},
        {"- 42", 0},
        {"0x10", 0},
        {"99999999999999999999999", 65535},
        {"-99999999999999999999999", 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string("text \"") + c.text + "\"");
        EXPECT_EQ(parse_server_port(c.text), c.port);
    }
}

}  // namespace
