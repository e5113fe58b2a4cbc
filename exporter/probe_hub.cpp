// The hub's flights and kept results under one lock, and the hand-over of
// each answer to the executor of every request waiting for it.
#include "exporter/probe_hub.h"

#include <boost/asio/post.hpp>

namespace asio = boost::asio;

namespace {

// More kept results than this and the oldest that no listed server needs
// go: a flood of targets costs a bounded memory.
constexpr std::size_t most_kept = 65536;

}  // namespace

std::shared_ptr<probe_hub::waiter> probe_hub::join(const std::string& key,
                                                   const asio::any_io_executor& executor,
                                                   asio::steady_timer& wake,
                                                   clock::time_point until,
                                                   std::shared_ptr<flight>& lead) {
    auto me = std::make_shared<waiter>();
    me->executor = executor;
    me->wake = &wake;
    const std::lock_guard<std::mutex> held(mutex_);
    auto found = flights_.find(key);
    if (found == flights_.end()) {
        lead = std::make_shared<flight>();
        lead->key = key;
        lead->executor = executor;
        lead->deadline = std::make_unique<asio::steady_timer>(executor, until);
        lead->latest = until;
        lead->waiters.push_back(me);
        me->of = lead;
        flights_.emplace(key, lead);
        ++sent_;
        return me;
    }
    lead = nullptr;
    const std::shared_ptr<flight>& under_way = found->second;
    under_way->waiters.push_back(me);
    me->of = under_way;
    ++shared_;
    if (until > under_way->latest) {
        // The probe waits for its reply as long as its last waiter may; its
        // timer is its own thread's to move.
        under_way->latest = until;
        asio::post(under_way->executor, [keep = under_way, until] {
            if (keep->deadline->expiry() < until) {
                keep->deadline->expires_at(until);
            }
        });
    }
    return me;
}

void probe_hub::leave(const std::string& key, const std::shared_ptr<waiter>& gone) {
    const std::lock_guard<std::mutex> held(mutex_);
    const auto found = flights_.find(key);
    if (found == flights_.end()) {
        return;
    }
    std::vector<std::shared_ptr<waiter>>& waiters = found->second->waiters;
    std::erase(waiters, gone);
    if (waiters.empty()) {
        // Nobody waits: the probe ends at once, and its lookup with it.
        asio::post(found->second->executor, [keep = found->second] {
            keep->deadline->expires_at(clock::time_point::min());
        });
    }
}

void probe_hub::finish(const std::shared_ptr<flight>& done, const result& outcome) {
    std::vector<std::shared_ptr<waiter>> waiters;
    {
        const std::lock_guard<std::mutex> held(mutex_);
        const auto found = flights_.find(done->key);
        if (found != flights_.end() && found->second == done) {
            flights_.erase(found);
        }
        // Taken out of the flight: the flight no longer holds its waiters,
        // which hold it until they end.
        waiters = std::move(done->waiters);
        if (cache_ > clock::duration::zero() || listed_.count(done->key) != 0) {
            if (results_.size() >= most_kept) {
                std::erase_if(results_, [this, &outcome](const auto& entry) {
                    return listed_.count(entry.first) == 0 &&
                           outcome.ended - entry.second.ended >= cache_;
                });
            }
            if (results_.size() < most_kept || listed_.count(done->key) != 0) {
                results_[done->key] = outcome;
            }
        }
    }
    for (const std::shared_ptr<waiter>& w : waiters) {
        asio::post(w->executor, [w, outcome] {
            if (w->wake != nullptr) {
                w->answer = outcome;
                w->done = true;
                w->wake->cancel();
            }
        });
    }
}

std::optional<probe_hub::result> probe_hub::kept(const std::string& key,
                                                 clock::duration age) const {
    const std::lock_guard<std::mutex> held(mutex_);
    const auto found = results_.find(key);
    if (found == results_.end() || clock::now() - found->second.ended >= age) {
        return std::nullopt;
    }
    return found->second;
}

void probe_hub::keep_for(std::unordered_set<std::string> keys, clock::duration cache) {
    const std::lock_guard<std::mutex> held(mutex_);
    listed_ = std::move(keys);
    cache_ = cache;
}

std::uint64_t probe_hub::sent() const {
    const std::lock_guard<std::mutex> held(mutex_);
    return sent_;
}

std::uint64_t probe_hub::shared() const {
    const std::lock_guard<std::mutex> held(mutex_);
    return shared_;
}
