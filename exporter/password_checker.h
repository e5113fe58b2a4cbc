// Checks a basic-auth password against its bcrypt hash. A check takes tens
// of milliseconds, so it runs on threads of its own while the io threads go
// on serving; a pair that matched is remembered (by a digest, never the
// password itself), as Prometheus's exporters do, so a scraper pays for it
// once. A user the file does not name costs as much as one it does.
#pragma once

#include <utility>  // Boost 1.74's Asio headers use std::exchange without it

#include <boost/asio/awaitable.hpp>
#include <boost/asio/thread_pool.hpp>
#include <mutex>
#include <string>
#include <unordered_set>

class password_checker {
  public:
    password_checker();
    ~password_checker();
    password_checker(const password_checker&) = delete;
    password_checker& operator=(const password_checker&) = delete;

    // Whether `password` is the one `hash` was made from; an empty `hash`
    // (no such user) never matches. Resumes on the caller's executor.
    boost::asio::awaitable<bool> check(std::string user, std::string password, std::string hash);

  private:
    boost::asio::thread_pool pool_;
    const std::string stand_in_;  // a hash of the usual cost, for unknown users
    std::mutex mutex_;
    std::unordered_set<std::string> matched_;  // digests of user, hash and password
    std::size_t pending_ = 0;
};
