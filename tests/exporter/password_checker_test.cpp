// The password checker on one thread with real bcrypt hashes: the verdicts,
// a pair remembered either way and never checked twice, one check for
// requests asking at once, a check that cannot run by its deadline told
// apart from a wrong password and then passed over, and a right password
// taken ahead of a client's flood of wrong ones.
#include "exporter/web/password_checker.h"
#include "exporter/core/asio.h"
#include "support/web_credentials.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <string>
#include <thread>
#include <vector>

namespace {

namespace asio = boost::asio;
using std::chrono::milliseconds;
using std::chrono::seconds;
using std::chrono::steady_clock;
using verdict = password_checker::verdict;

struct asked {
    std::string user;
    std::string password;
    std::string hash;
    std::string client;
    milliseconds within = seconds(30);
    milliseconds after{0};  // asked this long after the first
};

// Runs the checks at once on one io_context; each verdict in the order asked,
// and the order in which they came back.
struct run {
    std::vector<verdict> verdicts;
    std::vector<std::size_t> finished;
};

run check_all(password_checker& checker, const std::vector<asked>& checks) {
    asio::io_context io;
    run done;
    done.verdicts.resize(checks.size(), verdict::not_checked);
    for (std::size_t i = 0; i < checks.size(); ++i) {
        const asked& one = checks[i];
        asio::co_spawn(
            io,
            [&, i, one]() -> asio::awaitable<void> {
                asio::steady_timer pause(io, one.after);
                co_await pause.async_wait(asio::use_awaitable);
                done.verdicts[i] = co_await checker.check(
                    one.user, one.password, one.hash, one.client, steady_clock::now() + one.within);
                done.finished.push_back(i);
            },
            asio::detached);
    }
    io.run();
    return done;
}

class PasswordChecker : public testing::Test {
  protected:
    static void SetUpTestSuite() {
        quick = new std::string(bcrypt_of("right"));
        // A few tens of milliseconds a check, as at the usual cost.
        slow = new std::string(bcrypt_of("right", "$2y$", 8));
    }
    static void TearDownTestSuite() {
        delete quick;
        delete slow;
    }
    static std::string* quick;
    static std::string* slow;
    password_checker checker{1};
};

std::string* PasswordChecker::quick = nullptr;
std::string* PasswordChecker::slow = nullptr;

TEST_F(PasswordChecker, RemembersEachPairEitherWayAndChecksItOnce) {
    const std::vector<asked> first = {
        {"scraper", "right", *quick, "192.0.2.1"},
        {"scraper", "wrong", *quick, "192.0.2.1"},
        {"nobody", "right", "", "192.0.2.1"},  // no such user: never right
    };
    EXPECT_EQ(check_all(checker, first).verdicts,
              (std::vector<verdict>{verdict::right, verdict::wrong, verdict::wrong}));
    EXPECT_EQ(checker.checks_run(), 3u);
    // Again, from another client: remembered, checked no more.
    std::vector<asked> again = first;
    for (asked& one : again) {
        one.client = "192.0.2.2";
    }
    EXPECT_EQ(check_all(checker, again).verdicts,
              (std::vector<verdict>{verdict::right, verdict::wrong, verdict::wrong}));
    EXPECT_EQ(checker.checks_run(), 3u);
    // A new hash for the user is a new pair.
    EXPECT_EQ(check_all(checker, {{"scraper", "right", bcrypt_of("newer"), "192.0.2.1"}}).verdicts,
              std::vector<verdict>{verdict::wrong});
    EXPECT_EQ(checker.checks_run(), 4u);

    // Eight requests with one pair at once: one check.
    const std::vector<asked> same(8, {"other", "right", *quick, "192.0.2.3"});
    EXPECT_EQ(check_all(checker, same).verdicts, std::vector<verdict>(8, verdict::right));
    EXPECT_EQ(checker.checks_run(), 5u);
}

TEST_F(PasswordChecker, ACheckNotRunByItsDeadlineIsNoWrongPasswordAndIsPassedOver) {
    // The one thread is busy with the first check, of a user the file does
    // not have (a hash of the usual cost); the second comes while it runs,
    // to be done within a millisecond, which it cannot be.
    const run done = check_all(
        checker, {{"nobody", "wrong", "", "192.0.2.1"},
                  {"scraper", "right", *slow, "192.0.2.2", milliseconds(1), milliseconds(20)}});
    EXPECT_EQ(done.verdicts, (std::vector<verdict>{verdict::wrong, verdict::not_checked}));
    // Time for the thread to have run it, were it run.
    std::this_thread::sleep_for(milliseconds(200));
    EXPECT_EQ(checker.checks_run(), 1u) << "a check no one waited for any more was run";
    // Not remembered as wrong: asked again with time to spare, it is right.
    EXPECT_EQ(check_all(checker, {{"scraper", "right", *slow, "192.0.2.2"}}).verdicts,
              std::vector<verdict>{verdict::right});
}

TEST_F(PasswordChecker, TakesARightPasswordAheadOfAFloodOfWrongOnes) {
    // A stranger's flood of new wrong passwords for the scraper's user and
    // for users the file does not have, then the scraper's first request.
    std::vector<asked> checks;
    for (int i = 0; i < 12; ++i) {
        checks.push_back({i % 2 == 0 ? "scraper" : "nobody", "wrong" + std::to_string(i),
                          i % 2 == 0 ? *slow : "", "198.51.100.7"});
    }
    checks.push_back({"scraper", "right", *slow, "192.0.2.1"});
    const run done = check_all(checker, checks);
    EXPECT_EQ(done.verdicts.back(), verdict::right);
    EXPECT_EQ(std::count(done.verdicts.begin(), done.verdicts.end(), verdict::wrong), 12);
    // Behind the check under way when it came, and the one begun beside it
    // at most: not behind the flood.
    const auto at = std::find(done.finished.begin(), done.finished.end(), checks.size() - 1);
    EXPECT_LE(at - done.finished.begin(), 2) << "the right password waited for the flood";
}

}  // namespace
