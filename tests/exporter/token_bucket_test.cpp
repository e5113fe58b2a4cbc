// The rate limit's buckets, on a clock the test sets: a bucket spends its
// burst and gains a token an interval; each client's bucket is its own; the
// clients' table keeps to its bound, dropping only buckets that are full
// again; and clients are told apart by address, IPv6 by its /64.
#include "exporter/core/token_bucket.h"

#include <gtest/gtest.h>

#include "exporter/core/client_address.h"

namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;
using time_point = token_bucket::time_point;

const time_point start = time_point() + std::chrono::hours(1);

TEST(TokenBucket, SpendsItsBurstAndGainsATokenAnInterval) {
    token_bucket bucket(1.0, 3);
    EXPECT_EQ(bucket.full_at(), time_point::min());
    EXPECT_TRUE(bucket.take(start));
    EXPECT_TRUE(bucket.take(start));
    EXPECT_TRUE(bucket.has_token(start));
    EXPECT_TRUE(bucket.take(start));
    EXPECT_FALSE(bucket.has_token(start));
    EXPECT_FALSE(bucket.take(start));
    EXPECT_EQ(bucket.full_at(), start + seconds(3));
    EXPECT_FALSE(bucket.take(start + milliseconds(900)));
    EXPECT_TRUE(bucket.take(start + milliseconds(1000)));
    EXPECT_FALSE(bucket.take(start + milliseconds(1000)));
    // Never above its burst, however long it rests.
    for (int i = 0; i < 3; ++i) {
        EXPECT_TRUE(bucket.take(start + seconds(100)));
    }
    EXPECT_FALSE(bucket.take(start + seconds(100)));

    token_bucket unlimited(0, 0);
    EXPECT_TRUE(unlimited.take(start));
}

TEST(ClientBuckets, GiveEachClientItsOwnAndKeepToTheirBound) {
    client_buckets clients(1.0, 2, 2);
    EXPECT_TRUE(clients.take("a", start));
    EXPECT_TRUE(clients.take("a", start));
    EXPECT_FALSE(clients.take("a", start));
    EXPECT_TRUE(clients.has_token("b", start));  // a's spending is not b's
    EXPECT_TRUE(clients.take("b", start));
    EXPECT_EQ(clients.size(), 2u);

    // Full: no bucket has filled up again, so a newcomer finds no token,
    // and asking again before one has costs no pass over the table.
    EXPECT_FALSE(clients.take("c", start));
    EXPECT_FALSE(clients.has_token("c", start + milliseconds(500)));
    EXPECT_EQ(clients.size(), 2u);
    // b is full again a second later, and makes room; a is not yet.
    EXPECT_TRUE(clients.take("c", start + seconds(1)));
    EXPECT_EQ(clients.size(), 2u);
    EXPECT_TRUE(clients.take("a", start + seconds(1)));
    EXPECT_FALSE(clients.take("a", start + seconds(1)));
}

TEST(ClientOf, TellsClientsApartByAddressAndIpv6ByItsSlash64) {
    struct Case {
        const char* address;
        const char* client;
    };
    const Case cases[] = {
        {"192.0.2.7", "192.0.2.7"},
        {"::ffff:192.0.2.7", "192.0.2.7"},
        {"2001:db8:1:2:3:4:5:6", "2001:db8:1:2::/64"},
        {"2001:db8:1:2::ffff", "2001:db8:1:2::/64"},
        {"::1", "::/64"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.address);
        EXPECT_EQ(client_of(boost::asio::ip::make_address(c.address)), c.client);
    }
}

}  // namespace
