// The table's list of connections, each entry's state in atomics, the
// choice of the one to close at the cap, and its closing on its own
// executor.
#include "exporter/web/connection_table.h"

#include <boost/asio/post.hpp>

using std::chrono::steady_clock;

namespace {

// An entry's state: waiting before its first whole request, waiting
// between requests (or for its answer to be read), answering, or closed
// (for a newcomer, or gone).
constexpr int first_wait = 0;
constexpr int idle_wait = 1;
constexpr int answering = 2;
constexpr int closed = 3;

}  // namespace

struct connection_table::entry {
    boost::asio::any_io_executor executor;
    std::function<void()> close;  // under the table's lock; emptied when it leaves
    std::atomic<int> now{first_wait};
    std::atomic<steady_clock::rep> since{0};  // when it began to wait
    bool asked = false;                       // it has sent a whole request; its own thread's alone
    std::list<connection_table::handle>::iterator place;
};

connection_table::connection_table(std::size_t limit, steady_clock::duration patience)
    : limit_(limit), patience_(patience) {}

connection_table::handle connection_table::victim(steady_clock::time_point now) {
    // The longest waiting of those with no request yet, else of the others.
    for (const int kind : {first_wait, idle_wait}) {
        handle oldest;
        steady_clock::rep oldest_since = 0;
        for (const handle& candidate : all_) {
            const steady_clock::rep since = candidate->since.load(std::memory_order_relaxed);
            if (candidate->now.load(std::memory_order_acquire) == kind &&
                now.time_since_epoch().count() - since >= patience_.count() &&
                (!oldest || since < oldest_since)) {
                oldest = candidate;
                oldest_since = since;
            }
        }
        int expected = kind;
        // It may have begun a request meanwhile: then it is not closed.
        if (oldest && oldest->now.compare_exchange_strong(expected, closed)) {
            return oldest;
        }
    }
    return nullptr;
}

connection_table::handle connection_table::admit(boost::asio::any_io_executor executor,
                                                 std::function<void()> close) {
    handle taken;
    auto newcomer = std::make_shared<entry>();
    newcomer->executor = std::move(executor);
    newcomer->close = std::move(close);
    {
        const std::lock_guard<std::mutex> held(mutex_);
        const steady_clock::time_point now = steady_clock::now();
        if (open_.load(std::memory_order_relaxed) >= limit_) {
            taken = victim(now);
            if (!taken) {
                return nullptr;
            }
            open_.fetch_sub(1, std::memory_order_relaxed);
            closed_for_room_.fetch_add(1, std::memory_order_relaxed);
        }
        open_.fetch_add(1, std::memory_order_relaxed);
        newcomer->since.store(now.time_since_epoch().count(), std::memory_order_relaxed);
        all_.push_back(newcomer);
        newcomer->place = std::prev(all_.end());
    }
    if (taken) {
        // On the victim's own thread, where its socket lives; it may have
        // ended by then, which leaves nothing to close.
        const boost::asio::any_io_executor there = taken->executor;
        boost::asio::post(there, [this, taken = std::move(taken)] {
            std::function<void()> close;
            {
                const std::lock_guard<std::mutex> held(mutex_);
                close = taken->close;
            }
            if (close) {
                close();
            }
        });
    }
    return newcomer;
}

void connection_table::waiting(const handle& connection) {
    // From answering only: one that waits already waits (since when it
    // began), and a closed one stays closed.
    if (connection->now.load(std::memory_order_relaxed) != answering) {
        return;
    }
    connection->since.store(steady_clock::now().time_since_epoch().count(),
                            std::memory_order_relaxed);
    int expected = answering;
    (void)connection->now.compare_exchange_strong(
        expected, connection->asked ? idle_wait : first_wait, std::memory_order_acq_rel);
}

bool connection_table::busy(const handle& connection) {
    connection->asked = true;
    int was = connection->now.load(std::memory_order_acquire);
    while (was != closed &&
           !connection->now.compare_exchange_weak(was, answering, std::memory_order_acq_rel)) {
    }
    return was != closed;
}

void connection_table::leave(const handle& connection) {
    const std::lock_guard<std::mutex> held(mutex_);
    all_.erase(connection->place);
    connection->close = nullptr;
    if (connection->now.exchange(closed) != closed) {
        open_.fetch_sub(1, std::memory_order_relaxed);
    }
}
