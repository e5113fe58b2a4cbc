// The connections being served and the cap on them. At the cap a newcomer
// takes the place of a connection that waits, once it has waited a while:
// first of one that has not yet sent a whole request (still in its TLS
// handshake, or silent since it came), the longest waiting first; then of
// one idle between requests, sending its header slowly or not reading its
// answer. A connection whose request is being answered is never closed for
// another, nor one that only just came. A request's own steps touch only
// its connection's entry; the list is looked through at the cap alone.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <list>
#include <memory>
#include <mutex>

#include "exporter/core/asio.h"

class connection_table {
  public:
    struct entry;
    using handle = std::shared_ptr<entry>;

    // `limit` connections at most; one that has waited `patience` or longer
    // may be closed for a newcomer.
    connection_table(std::size_t limit, std::chrono::steady_clock::duration patience);

    // A place for a new connection, which runs on `executor` and which
    // `close` (called there) ends; null when every place is taken by one
    // that may not be closed. It waits for its first request from now on.
    handle admit(boost::asio::any_io_executor executor, std::function<void()> close);

    // The connection waits for a request or for its answer to be read: it
    // may be closed for a newcomer from now on.
    void waiting(const handle& connection);

    // A request of it is being answered. Returns false when it was closed
    // for a newcomer meanwhile; it is to end then.
    bool busy(const handle& connection);

    // It has ended; its place is free. Called on its own executor.
    void leave(const handle& connection);

    std::size_t open() const {
        return open_.load(std::memory_order_relaxed);
    }
    std::size_t limit() const {
        return limit_;
    }
    // Connections closed to make room for newcomers.
    std::uint64_t closed_for_room() const {
        return closed_for_room_.load(std::memory_order_relaxed);
    }

  private:
    // The connection to close for a newcomer, or null. The caller holds
    // mutex_.
    handle victim(std::chrono::steady_clock::time_point now);

    const std::size_t limit_;
    const std::chrono::steady_clock::duration patience_;
    // Over the list of connections; a request's own steps (waiting, busy)
    // take none, only atomics of its entry.
    std::mutex mutex_;
    std::atomic<std::size_t> open_{0};
    std::atomic<std::uint64_t> closed_for_room_{0};
    std::list<handle> all_;
};
