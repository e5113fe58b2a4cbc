// The Authorization field as basic authentication reads it, and the rate
// limit's bucket.
#include "exporter/core/basic_auth.h"

#include <gtest/gtest.h>

#include "exporter/core/token_bucket.h"

namespace {

TEST(BasicCredentials, ReadsTheNameAndThePasswordOrRefuses) {
    struct Case {
        const char* field;
        bool read;
        const char* user;
        const char* password;
    };
    const Case cases[] = {
        {"Basic YWxpY2U6c2VjcmV0", true, "alice", "secret"},  // alice:secret
        {"basic  YWxpY2U6c2VjcmV0 ", true, "alice", "secret"},
        {"Basic YWxpY2U6YTpi", true, "alice", "a:b"},  // alice:a:b
        {"Basic OnNlY3JldA==", true, "", "secret"},    // :secret
        {"Basic YWxpY2U6", true, "alice", ""},         // alice:
        {"Basic YWxpY2U=", false, "", ""},             // no colon
        {"Basic YWxpY2U6c2VjcmV0=", false, "", ""},    // padding where none goes
        {"Basic YWxpY2U6c2Vjc!V0", false, "", ""},
        {"Basic", false, "", ""},
        {"Bearer YWxpY2U6c2VjcmV0", false, "", ""},
        {"BasicYWxpY2U6c2VjcmV0", false, "", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.field);
        basic_credentials credentials;
        ASSERT_EQ(read_basic_credentials(c.field, credentials), c.read);
        if (c.read) {
            EXPECT_EQ(credentials.user, c.user);
            EXPECT_EQ(credentials.password, c.password);
        }
    }
}

TEST(TokenBucket, TakesABurstThenOneAnInterval) {
    using std::chrono::milliseconds;
    const std::chrono::steady_clock::time_point start{};
    token_bucket bucket(1.0, 3);
    for (int i = 0; i < 3; ++i) {
        EXPECT_TRUE(bucket.take(start)) << i;
    }
    EXPECT_FALSE(bucket.take(start));
    EXPECT_FALSE(bucket.take(start + milliseconds(900)));
    EXPECT_TRUE(bucket.take(start + milliseconds(1000)));
    EXPECT_FALSE(bucket.take(start + milliseconds(1100)));
    // Never more than the burst, however long it waited.
    for (int i = 0; i < 3; ++i) {
        EXPECT_TRUE(bucket.take(start + std::chrono::hours(1))) << i;
    }
    EXPECT_FALSE(bucket.take(start + std::chrono::hours(1)));
    token_bucket off(0, 0);
    EXPECT_TRUE(off.take(start));
}

}  // namespace
