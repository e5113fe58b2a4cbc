// Host name lookups with a deadline, on a few threads of their own.
//
// getaddrinfo blocks, and a silent name server holds it for the resolver's
// whole timeout, retries included. Asio's asynchronous resolver runs every
// lookup one after another on one hidden thread, so one dead name server
// would stall the lookups of every probe behind it, past their deadlines. This
// pool runs up to N lookups at once, lets a probe stop waiting at its
// deadline (the lookup's thread runs on and its answer is dropped), passes
// over a queued lookup that no probe waits for any more, and shares one
// lookup among the probes that ask for the same name at the same time. Its
// threads are left to end on their own when it is destroyed, so a lookup
// that hangs never holds up the exporter's exit.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "exporter/core/asio.h"

class lookup_pool {
  public:
    using address = boost::asio::ip::address_v4;
    using resolver = std::function<std::optional<address>(const std::string& name)>;

    // The first IPv4 address of `name` by the system's resolver, as the tool
    // takes it.
    static std::optional<address> system_lookup(const std::string& name);

    explicit lookup_pool(unsigned threads, resolver resolve = system_lookup);
    ~lookup_pool();
    lookup_pool(const lookup_pool&) = delete;
    lookup_pool& operator=(const lookup_pool&) = delete;

    // The address of `name`, or nothing when the lookup failed or had not
    // ended when `deadline` expired or was cancelled; the pool cancels it to
    // hand the answer over. Resumes on the caller's executor.
    boost::asio::awaitable<std::optional<address>> lookup(std::string name,
                                                          boost::asio::steady_timer& deadline);

    // Lookups begun by the threads so far (one per name asked at once).
    std::uint64_t lookups_begun() const;

  private:
    struct waiter;
    struct job {
        std::vector<std::shared_ptr<waiter>> waiters;
    };
    // Shared with the threads, which may outlive the pool.
    struct shared {
        resolver resolve;
        std::mutex mutex;
        std::condition_variable wake;
        std::deque<std::string> queue;
        std::unordered_map<std::string, job> jobs;  // queued or under way, by name
        std::uint64_t begun = 0;
        bool stopping = false;
    };

    static void work(const std::shared_ptr<shared>& state);

    std::shared_ptr<shared> state_;
};
