// The reply reader over every shape of datagram: which fault it names, or
// both counts, and that a count is written only when its byte is there.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>

#include "status/status_protocol.h"
#include "support/reply_bytes.h"

namespace {

TEST(ReadReplyCounts, TakesCountsOrNamesWhatIsMissing) {
    const std::string whole = status_reply(12, 64);
    struct Case {
        const char* name;
        std::string bytes;
        status_outcome outcome;
        std::uint8_t users;
        std::uint8_t max;
    };
    const Case cases[] = {
        {"empty", "", status_outcome::no_signature, untouched_users, untouched_max},
        {"one byte", "B", status_outcome::no_signature, untouched_users, untouched_max},
        {"three bytes", "BNX", status_outcome::no_signature, untouched_users, untouched_max},
        {"the query echoed back", "BNXI", status_outcome::bad_signature, untouched_users,
         untouched_max},
        {"lower case signature", "bnxr" + whole.substr(4), status_outcome::bad_signature,
         untouched_users, untouched_max},
        {"first byte wrong", "CNXR" + whole.substr(4), status_outcome::bad_signature,
         untouched_users, untouched_max},
        {"last signature byte wrong", "BNXS" + whole.substr(4), status_outcome::bad_signature,
         untouched_users, untouched_max},
        {"signature only", "BNXR", status_outcome::no_port_fields, untouched_users, untouched_max},
        {"five bytes after the signature", whole.substr(0, 9), status_outcome::no_port_fields,
         untouched_users, untouched_max},
        {"ten bytes", whole.substr(0, 10), status_outcome::no_user_count, untouched_users,
         untouched_max},
        {"eleven bytes", whole.substr(0, 11), status_outcome::no_max_user_count, 12, untouched_max},
        {"twelve bytes", whole, status_outcome::complete, 12, 64},
        {"bytes past the counts", status_reply(12, 64, 1488), status_outcome::complete, 12, 64},
        {"largest counts", status_reply(0xFF, 0xFF), status_outcome::complete, 255, 255},
        {"zero counts", status_reply(0, 0), status_outcome::complete, 0, 0},
        {"more users than the maximum", status_reply(64, 12), status_outcome::complete, 64, 12},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const auto* position = reinterpret_cast<const std::uint8_t*>(c.bytes.data());
        std::uint64_t remaining = c.bytes.size();
        std::uint8_t users = untouched_users;
        std::uint8_t max = untouched_max;

        const status_outcome outcome = read_reply_counts(position, remaining, users, max);

        EXPECT_EQ(outcome_label(outcome), std::string(outcome_label(c.outcome)));
        EXPECT_EQ(users, c.users);
        EXPECT_EQ(max, c.max);
    }
}

}  // namespace
