// The table's places, its list of waiting connections, and the closing of
// one on its own executor.
#include "exporter/connection_table.h"

#include <boost/asio/post.hpp>

using std::chrono::steady_clock;

struct connection_table::entry {
    boost::asio::any_io_executor executor;
    std::function<void()> close;  // emptied when the connection leaves
    bool waits = false;
    bool closed = false;  // closed for a newcomer
    steady_clock::time_point since;
    std::list<connection_table::handle>::iterator place;
};

connection_table::connection_table(std::size_t limit, steady_clock::duration patience)
    : limit_(limit), patience_(patience) {}

connection_table::handle connection_table::admit(boost::asio::any_io_executor executor,
                                                 std::function<void()> close) {
    handle victim;
    auto newcomer = std::make_shared<entry>();
    newcomer->executor = std::move(executor);
    newcomer->close = std::move(close);
    {
        const std::lock_guard<std::mutex> held(mutex_);
        if (open_ >= limit_) {
            if (waiting_.empty() || steady_clock::now() - waiting_.front()->since < patience_) {
                return nullptr;
            }
            victim = std::move(waiting_.front());
            waiting_.pop_front();
            victim->waits = false;
            victim->closed = true;
            --open_;
            ++closed_for_room_;
        }
        ++open_;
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
    if (connection->closed || connection->waits) {
        return;
    }
    connection->waits = true;
    connection->since = steady_clock::now();
    connection->place = waiting_.insert(waiting_.end(), connection);
}

bool connection_table::busy(const handle& connection) {
    const std::lock_guard<std::mutex> held(mutex_);
    if (connection->waits) {
        waiting_.erase(connection->place);
        connection->waits = false;
    }
    return !connection->closed;
}

void connection_table::leave(const handle& connection) {
    const std::lock_guard<std::mutex> held(mutex_);
    if (connection->waits) {
        waiting_.erase(connection->place);
        connection->waits = false;
    }
    connection->close = nullptr;
    if (!connection->closed) {
        connection->closed = true;
        --open_;
    }
}

std::size_t connection_table::open() const {
    const std::lock_guard<std::mutex> held(mutex_);
    return open_;
}

std::uint64_t connection_table::closed_for_room() const {
    const std::lock_guard<std::mutex> held(mutex_);
    return closed_for_room_;
}
