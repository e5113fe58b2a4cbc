// Checks a basic-auth password against its bcrypt hash. A check takes tens
// of milliseconds, so it runs on threads of its own, half the cores and two
// at most, while the io threads go on serving: a flood of passwords can
// spend no more. A pair checked is remembered either way (by a digest, never
// the password itself), as Prometheus's exporters do, so a scraper pays for
// its password once and a wrong one sent again costs nothing; a pair already
// on its way is waited for, not checked twice. The checks wait in a queue
// for each user of the file and each client (users the file does not name
// share one), and the queues are served in turn, those that have never
// failed first, so that a flood from one client, or for one user, holds a
// right password back by a check or two at most. A check that cannot be run by its request's
// deadline is not run and says so: it is never taken as a wrong password. A user the file does not
// name costs as much as one it does.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <unordered_set>

#include "exporter/core/asio.h"

class password_checker {
  public:
    enum class verdict { right, wrong, not_checked };

    // `threads`: the checks run at once.
    explicit password_checker(unsigned threads = default_threads());
    ~password_checker();
    password_checker(const password_checker&) = delete;
    password_checker& operator=(const password_checker&) = delete;

    // Half the machine's cores, at least one and two at most.
    static unsigned default_threads();

    // Whether `password` is the one `hash` was made from; an empty `hash`
    // (no such user) is never right. `client` (as client_of gives it) is
    // whose queue the check waits in; not_checked when the check has not
    // been run by `deadline`. Resumes on the caller's executor.
    boost::asio::awaitable<verdict> check(std::string user, std::string password, std::string hash,
                                          std::string client,
                                          std::chrono::steady_clock::time_point deadline);

    // What the pair got when it was checked last, if it is remembered: the
    // answer check would give at once.
    std::optional<verdict> recall(const std::string& user, const std::string& password,
                                  const std::string& hash);

    // The bcrypt checks run so far.
    std::uint64_t checks_run() const {
        return checks_run_.load();
    }

  private:
    struct waiter;
    struct pending;

    // Digests, at most `most` of them; the oldest goes first.
    class memory {
      public:
        explicit memory(std::size_t most) : most_(most) {}
        bool has(const std::string& key) const {
            return keys_.count(key) != 0;
        }
        void add(const std::string& key);

      private:
        std::size_t most_;
        std::unordered_set<std::string> keys_;
        std::deque<std::string> order_;
    };

    // What a pair got when it was checked last, if it is remembered. Under
    // the lock.
    std::optional<verdict> recalled(const std::string& key) const;
    // Takes the next check, queue by queue in turn, and runs it (on the pool).
    void run_next();

    const std::string stand_in_;  // a hash of the usual cost, for unknown users
    std::atomic<std::uint64_t> checks_run_{0};
    std::mutex mutex_;
    memory right_;
    memory wrong_;
    memory failing_;  // the queues whose checks have failed
    std::unordered_map<std::string, std::shared_ptr<pending>> pending_;  // by digest
    std::unordered_map<std::string, std::deque<std::shared_ptr<pending>>> queues_;
    std::deque<std::string> turns_;  // the queues with checks waiting, next first
    std::size_t waiting_ = 0;
    boost::asio::thread_pool pool_;
};
