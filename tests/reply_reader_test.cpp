// The reply reader over every shape of datagram: which fault it names, or
// both counts, and that a count is written only when its byte is there.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>

#include "status/status_protocol.h"
#include "support/reply_bytes.h"

namespace {

TEST(ReadReplyCounts, TakesCountsOrNamesWhatIsMissing) {
    for (const reply_shape& shape : reply_shapes()) {
        SCOPED_TRACE(shape.name);
        const auto* position = reinterpret_cast<const std::uint8_t*>(shape.bytes.data());
        std::uint64_t remaining = shape.bytes.size();
        std::uint8_t users = untouched_users;
        std::uint8_t max = untouched_max;

        const status_outcome outcome = read_reply_counts(position, remaining, users, max);

        EXPECT_EQ(outcome_label(outcome), std::string(shape.outcome));
        EXPECT_EQ(users, shape.users);
        EXPECT_EQ(max, shape.max);
    }
}

}  // namespace
