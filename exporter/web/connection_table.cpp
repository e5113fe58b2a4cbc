// The table's places, its lists of waiting connections, and the closing of
// one on its own executor.
#include "exporter/web/connection_table.h"

#include <algorithm>
#include <iterator>

#include "exporter/core/asio.h"

using std::chrono::steady_clock;

struct connection_table::entry {
    boost::asio::any_io_executor executor;
    std::function<void()> close;                          // emptied when the connection leaves
    std::list<connection_table::handle>* list = nullptr;  // the one it waits on, if any
    bool fresh = true;                                    // no whole request yet
    bool closed = false;                                  // closed for a newcomer
    steady_clock::time_point since;
    std::list<connection_table::handle>::iterator place;
};

connection_table::connection_table(std::size_t limit, steady_clock::duration patience)
    : limit_(limit), patience_(patience) {}

void connection_table::stop_waiting(const handle& connection) {
    if (connection->list != nullptr) {
        connection->list->erase(connection->place);
        connection->list = nullptr;
    }
}

connection_table::handle connection_table::admit(boost::asio::any_io_executor executor,
                                                 std::function<void()> close) {
    handle victim;
    auto newcomer = std::make_shared<entry>();
    newcomer->executor = std::move(executor);
    newcomer->close = std::move(close);
    {
        const std::lock_guard<std::mutex> held(mutex_);
        const steady_clock::time_point now = steady_clock::now();
        if (open_.load(std::memory_order_relaxed) >= limit_) {
            const std::list<handle>* lists[] = {&fresh_, &waiting_};
            const auto* from =
                std::find_if(std::begin(lists), std::end(lists), [&](const auto* list) {
                    return !list->empty() && now - list->front()->since >= patience_;
                });
            if (from == std::end(lists)) {
                return nullptr;
            }
            victim = (*from)->front();
            stop_waiting(victim);
            victim->closed = true;
            open_.fetch_sub(1, std::memory_order_relaxed);
            closed_for_room_.fetch_add(1, std::memory_order_relaxed);
        }
        open_.fetch_add(1, std::memory_order_relaxed);
        newcomer->since = now;
        newcomer->list = &fresh_;
        fresh_.push_back(newcomer);
        newcomer->place = std::prev(fresh_.end());
    }
    if (victim) {
        // On the victim's own thread, where its socket lives; it may have
        // ended by then, which leaves nothing to close.
        const boost::asio::any_io_executor there = victim->executor;
        boost::asio::post(there, [this, victim = std::move(victim)] {
            std::function<void()> close;
            {
                const std::lock_guard<std::mutex> held(mutex_);
                close = victim->close;
            }
            if (close) {
                close();
            }
        });
    }
    return newcomer;
}

void connection_table::waiting(const handle& connection) {
    const std::lock_guard<std::mutex> held(mutex_);
    if (connection->closed || connection->list != nullptr) {
        return;
    }
    connection->since = steady_clock::now();
    connection->list = connection->fresh ? &fresh_ : &waiting_;
    connection->list->push_back(connection);
    connection->place = std::prev(connection->list->end());
}

bool connection_table::busy(const handle& connection) {
    const std::lock_guard<std::mutex> held(mutex_);
    stop_waiting(connection);
    connection->fresh = false;
    return !connection->closed;
}

void connection_table::leave(const handle& connection) {
    const std::lock_guard<std::mutex> held(mutex_);
    stop_waiting(connection);
    connection->close = nullptr;
    if (!connection->closed) {
        connection->closed = true;
        open_.fetch_sub(1, std::memory_order_relaxed);
    }
}
