// The lookup threads, and the hand-over of each answer to the probes waiting
// for it on their own executors.
#include "exporter/probe/lookup_pool.h"

#include <array>
#include <cstring>
#include <thread>

#include "platform/name_lookup.h"

#include "exporter/core/asio.h"

// One probe's wait. Only the probe's executor touches `signal`, `done` and
// `answer`: the pool posts its answer there.
struct lookup_pool::waiter {
    boost::asio::any_io_executor executor;
    boost::asio::steady_timer* signal = nullptr;  // null once the probe stopped waiting
    bool done = false;
    std::optional<address> answer;
    std::atomic<bool> abandoned{false};  // read by the pool's threads
};

std::optional<lookup_pool::address> lookup_pool::system_lookup(const std::string& name) {
    std::uint32_t network_order = 0;
    if (!find_first_ipv4_address(name.c_str(), false, network_order)) {
        return std::nullopt;
    }
    address::bytes_type bytes;
    static_assert(sizeof bytes == sizeof network_order);
    std::memcpy(bytes.data(), &network_order, sizeof bytes);
    return address(bytes);
}

lookup_pool::lookup_pool(unsigned threads, resolver resolve) : state_(std::make_shared<shared>()) {
    state_->resolve = std::move(resolve);
    for (unsigned i = 0; i < threads; ++i) {
        std::thread([state = state_] { work(state); }).detach();
    }
}

lookup_pool::~lookup_pool() {
    {
        std::lock_guard<std::mutex> lock(state_->mutex);
        state_->stopping = true;
    }
    state_->wake.notify_all();
}

std::uint64_t lookup_pool::lookups_begun() const {
    std::lock_guard<std::mutex> lock(state_->mutex);
    return state_->begun;
}

boost::asio::awaitable<std::optional<lookup_pool::address>> lookup_pool::lookup(
    std::string name, boost::asio::steady_timer& deadline) {
    auto me = std::make_shared<waiter>();
    me->executor = deadline.get_executor();
    // The timer is both the deadline and the bell the pool rings: its wait
    // ends at the deadline, or sooner when the answer's handler cancels it.
    me->signal = &deadline;
    {
        std::lock_guard<std::mutex> lock(state_->mutex);
        auto [entry, fresh] = state_->jobs.try_emplace(name);
        entry->second.waiters.push_back(me);
        if (fresh) {
            state_->queue.push_back(std::move(name));
        }
    }
    state_->wake.notify_one();
    // The deadline may move later while the lookup runs (a shared probe that
    // another request joined): the wait goes on until the answer or the
    // deadline as it then stands.
    while (!me->done && deadline.expiry() > std::chrono::steady_clock::now()) {
        boost::system::error_code ignored;
        co_await deadline.async_wait(
            boost::asio::redirect_error(boost::asio::use_awaitable, ignored));
    }
    me->signal = nullptr;
    if (!me->done) {
        me->abandoned = true;
        co_return std::nullopt;
    }
    co_return me->answer;
}

void lookup_pool::work(const std::shared_ptr<shared>& state) {
    std::unique_lock<std::mutex> lock(state->mutex);
    while (true) {
        state->wake.wait(lock, [&] { return state->stopping || !state->queue.empty(); });
        if (state->stopping) {
            return;
        }
        std::string name = std::move(state->queue.front());
        state->queue.pop_front();
        bool wanted = false;
        for (const auto& w : state->jobs[name].waiters) {
            wanted = wanted || !w->abandoned;
        }
        if (!wanted) {
            state->jobs.erase(name);  // every probe that asked has given up
            continue;
        }
        ++state->begun;
        lock.unlock();
        std::optional<address> answer = state->resolve(name);
        lock.lock();
        // Probes that asked while the lookup ran take its answer too.
        std::vector<std::shared_ptr<waiter>> waiters = std::move(state->jobs[name].waiters);
        state->jobs.erase(name);
        if (state->stopping) {
            return;  // the executors may be gone
        }
        for (auto& w : waiters) {
            boost::asio::post(w->executor, [w, answer] {
                if (w->signal != nullptr) {
                    w->answer = answer;
                    w->done = true;
                    w->signal->cancel();
                }
            });
        }
    }
}
