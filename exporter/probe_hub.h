// Probes shared among the requests for one target, on every thread: a
// request for a target whose probe is under way waits for that probe's
// datagram and answer rather than sending another, each request still ending
// by its own limit; and a result younger than --probe.cache answers with no
// datagram at all. Only the result is shared, never across targets; a
// shared failure is that failure for each. The hub keeps the results of the
// listed servers too, for the page that shows them.
#pragma once

#include <utility>  // Boost 1.74's Asio headers use std::exchange without it

#include <atomic>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/steady_timer.hpp>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "status/outcome.h"

class probe_hub {
  public:
    using clock = std::chrono::steady_clock;

    // How a shared probe ended.
    struct result {
        status_outcome outcome = status_outcome::timed_out;
        std::uint8_t users = 0;
        std::uint8_t max_users = 0;
        std::optional<double> lookup_seconds;
        double duration_seconds = 0;  // the probe's, the lookup included; 0 when none ran
        std::string address;          // where the query went, when it went
        clock::time_point ended;
    };

    // One request's wait, touched only on its own executor but for `done`
    // and `answer`, which the hub hands over by posting there.
    struct flight;
    struct waiter {
        boost::asio::any_io_executor executor;
        boost::asio::steady_timer* wake = nullptr;  // null once it stopped waiting
        bool done = false;
        result answer;
        std::shared_ptr<flight> of;  // the probe it waits for
    };

    // A probe under way: run by its first request's thread, its deadline the
    // latest of its waiters'.
    struct flight {
        std::string key;
        boost::asio::any_io_executor executor;
        std::unique_ptr<boost::asio::steady_timer> deadline;
        clock::time_point latest;
        std::vector<std::shared_ptr<waiter>> waiters;
        // Past its lookup: a request that gives up now has timed out
        // waiting for the reply, not for the name.
        std::atomic<bool> sending{false};
    };

    // Joins the probe of `key` under way, or starts one: then `lead` is set,
    // and the caller runs it on `executor` with the flight's deadline and
    // ends it with finish(). `wake` is the caller's timer, cancelled when the
    // answer comes; `until` the caller's own deadline.
    std::shared_ptr<waiter> join(const std::string& key,
                                 const boost::asio::any_io_executor& executor,
                                 boost::asio::steady_timer& wake, clock::time_point until,
                                 std::shared_ptr<flight>& lead);

    // The caller stopped waiting (its own limit, or its client went away).
    // The last one to go ends the probe.
    void leave(const std::string& key, const std::shared_ptr<waiter>& gone);

    // Hands `outcome` to every request waiting for `done` and keeps it.
    void finish(const std::shared_ptr<flight>& done, const result& outcome);

    // A kept result of `key` that ended less than `age` ago.
    std::optional<result> kept(const std::string& key, clock::duration age) const;

    // Results to keep whatever their age, for the listed servers' page;
    // results of other targets are kept for `cache` alone.
    void keep_for(std::unordered_set<std::string> keys, clock::duration cache);

    std::uint64_t sent() const;
    std::uint64_t shared() const;

  private:
    mutable std::mutex mutex_;
    std::unordered_map<std::string, std::shared_ptr<flight>> flights_;
    std::unordered_map<std::string, result> results_;
    std::unordered_set<std::string> listed_;
    clock::duration cache_{};
    std::uint64_t sent_ = 0;
    std::uint64_t shared_ = 0;
};
