// The tool's reply reader: the counts, or exactly one message on standard
// error naming what the reply lacks, over every shape of datagram.
#include <gtest/gtest.h>

#include <cstdint>
#include <map>
#include <string>

#include "support/reply_bytes.h"
#include "tool/status_query.h"

namespace {

TEST(ReadStatusReply, WritesOneMessageForEachFault) {
    // The tool's fixed lines, as scripts match them.
    const std::map<std::string, std::string> messages = {
        {"complete", ""},
        {"no_signature", "Malformed packet (no signature)\n"},
        {"bad_signature", "Malformed packet (bad signature)\n"},
        {"no_port_fields", "Malformed packet (no port/other unknowns)\n"},
        {"no_user_count", "Malformed packet (no user count)\n"},
        {"no_max_user_count", "Malformed packet (no max user count)\n"},
    };
    for (const reply_shape& shape : reply_shapes()) {
        SCOPED_TRACE(shape.name);
        const auto* position = reinterpret_cast<const std::uint8_t*>(shape.bytes.data());
        std::uint64_t remaining = shape.bytes.size();
        std::uint8_t users = untouched_users;
        std::uint8_t max = untouched_max;

        testing::internal::CaptureStderr();
        const bool complete = read_status_reply(position, remaining, users, max);
        const std::string message = testing::internal::GetCapturedStderr();

        EXPECT_EQ(complete, std::string(shape.outcome) == "complete");
        EXPECT_EQ(users, shape.users);
        EXPECT_EQ(max, shape.max);
        EXPECT_EQ(message, messages.at(shape.outcome));
    }
}

}  // namespace
