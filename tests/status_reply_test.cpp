// The tool's reply reader: the counts, or exactly one message on standard
// error naming what the reply lacks.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>

#include "support/reply_bytes.h"
#include "tool/status_query.h"

namespace {

TEST(ReadStatusReply, WritesOneMessageForEachFault) {
    const std::string whole = status_reply(12, 64);
    struct Case {
        const char* name;
        std::string bytes;
        bool complete;
        std::uint8_t users;
        const char* message;
    };
    const Case cases[] = {
        {"three bytes", "BNX", false, untouched_users, "Malformed packet (no signature)\n"},
        {"the query echoed back", "BNXI", false, untouched_users,
         "Malformed packet (bad signature)\n"},
        {"signature only", "BNXR", false, untouched_users,
         "Malformed packet (no port/other unknowns)\n"},
        {"ten bytes", whole.substr(0, 10), false, untouched_users,
         "Malformed packet (no user count)\n"},
        {"eleven bytes", whole.substr(0, 11), false, 12, "Malformed packet (no max user count)\n"},
        {"twelve bytes", whole, true, 12, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const auto* position = reinterpret_cast<const std::uint8_t*>(c.bytes.data());
        std::uint64_t remaining = c.bytes.size();
        std::uint8_t users = untouched_users;
        std::uint8_t max = untouched_max;

        testing::internal::CaptureStderr();
        const bool complete = read_status_reply(position, remaining, users, max);
        const std::string message = testing::internal::GetCapturedStderr();

        EXPECT_EQ(complete, c.complete);
        EXPECT_EQ(users, c.users);
        EXPECT_EQ(max, c.complete ? 64 : untouched_max);
        EXPECT_EQ(message, c.message);
    }
}

}  // namespace
