// The lookup pool with a scripted resolver in place of getaddrinfo: answers
// reach the probe, a deadline ends a hung lookup, probes asking at once share
// one lookup, and a lookup nobody waits for any more is never begun.
#include "exporter/probe/lookup_pool.h"
#include "exporter/core/asio.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>

namespace {

using boost::asio::ip::address_v4;
using std::chrono::milliseconds;
using std::chrono::steady_clock;

// Answers every name with 192.0.2.1, except names starting with "held",
// whose answer waits until release(); "fail" has no address.
class scripted_resolver {
  public:
    std::optional<address_v4> operator()(const std::string& name) {
        std::unique_lock<std::mutex> lock(mutex_);
        ++calls_[name];
        changed_.notify_all();
        if (name.rfind("held", 0) == 0) {
            changed_.wait(lock, [this] { return released_; });
        }
        if (name == "fail") {
            return std::nullopt;
        }
        return boost::asio::ip::make_address_v4("192.0.2.1");
    }
    void release() {
        std::lock_guard<std::mutex> lock(mutex_);
        released_ = true;
        changed_.notify_all();
    }
    int calls(const std::string& name) {
        std::lock_guard<std::mutex> lock(mutex_);
        return calls_[name];
    }
    // Waits until `name` has been asked for, at most five seconds.
    bool wait_for_call(const std::string& name) {
        std::unique_lock<std::mutex> lock(mutex_);
        return changed_.wait_for(lock, std::chrono::seconds(5), [&] { return calls_[name] > 0; });
    }

  private:
    std::mutex mutex_;
    std::condition_variable changed_;
    std::map<std::string, int> calls_;
    bool released_ = false;
};

class LookupPool : public testing::Test {
  protected:
    // Starts a lookup on the io_context; run() the context to finish it.
    std::future<std::optional<address_v4>> start(lookup_pool& pool, const char* name,
                                                 milliseconds limit) {
        deadlines_.emplace_back(io_, steady_clock::now() + limit);
        return boost::asio::co_spawn(io_, pool.lookup(name, deadlines_.back()),
                                     boost::asio::use_future);
    }

    boost::asio::io_context io_;
    std::deque<boost::asio::steady_timer> deadlines_;
    std::shared_ptr<scripted_resolver> resolver_ = std::make_shared<scripted_resolver>();
    lookup_pool::resolver resolve_ = [r = resolver_](const std::string& name) {
        return (*r)(name);
    };
};

TEST_F(LookupPool, HandsTheAnswerOrItsAbsenceToTheProbe) {
    lookup_pool pool(2, resolve_);
    auto found = start(pool, "game.example.org", milliseconds(5000));
    auto failed = start(pool, "fail", milliseconds(5000));
    io_.run();
    EXPECT_EQ(found.get(), boost::asio::ip::make_address_v4("192.0.2.1"));
    EXPECT_EQ(failed.get(), std::nullopt);
}

TEST_F(LookupPool, GivesUpAtTheDeadlineWhileTheLookupHangs) {
    lookup_pool pool(1, resolve_);
    const steady_clock::time_point began = steady_clock::now();
    auto held = start(pool, "held.example.org", milliseconds(300));
    io_.run();
    const double waited = std::chrono::duration<double>(steady_clock::now() - began).count();
    EXPECT_EQ(held.get(), std::nullopt);
    EXPECT_GE(waited, 0.29);
    EXPECT_LT(waited, 2.0);
    resolver_->release();
}

TEST_F(LookupPool, SharesOneLookupAmongProbesAskingAtOnce) {
    lookup_pool pool(4, resolve_);
    std::vector<std::future<std::optional<address_v4>>> waits;
    for (int i = 0; i < 20; ++i) {
        waits.push_back(start(pool, "held.shared", milliseconds(5000)));
    }
    // Every probe is queued on the pool before the one lookup may end.
    io_.poll();
    ASSERT_TRUE(resolver_->wait_for_call("held.shared"));
    resolver_->release();
    io_.run();
    for (auto& wait : waits) {
        EXPECT_EQ(wait.get(), boost::asio::ip::make_address_v4("192.0.2.1"));
    }
    EXPECT_EQ(resolver_->calls("held.shared"), 1);
    EXPECT_EQ(pool.lookups_begun(), 1u);
}

TEST_F(LookupPool, PassesOverALookupNobodyWaitsFor) {
    lookup_pool pool(1, resolve_);
    auto blocker = start(pool, "held.first", milliseconds(5000));
    io_.poll();
    ASSERT_TRUE(resolver_->wait_for_call("held.first"));
    // Queued behind the hung lookup on the one thread, and given up on.
    auto queued = start(pool, "queued.example.org", milliseconds(50));
    while (queued.wait_for(milliseconds(0)) != std::future_status::ready) {
        io_.run_one_for(milliseconds(100));
    }
    EXPECT_EQ(queued.get(), std::nullopt);
    resolver_->release();
    // A later lookup runs after it on the same thread: the queue has moved on.
    auto later = start(pool, "later.example.org", milliseconds(5000));
    io_.run();
    EXPECT_TRUE(blocker.get());
    EXPECT_TRUE(later.get());
    EXPECT_EQ(resolver_->calls("queued.example.org"), 0);
}

}  // namespace
