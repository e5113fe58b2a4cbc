// The hub's shards: each holds the probes under way and the kept results of
// its servers under its own lock, and hands each answer to the executor of
// every request waiting for it.
#include "exporter/probe/probe_hub.h"

#include <algorithm>
#include <cstring>
#include <functional>
#include <list>
#include <memory_resource>
#include <mutex>
#include <unordered_map>
#include <vector>

#include "exporter/core/asio.h"

namespace asio = boost::asio;

namespace {

// Enough shards that the threads seldom meet on one lock.
constexpr std::size_t shard_count = 64;

struct key_hash {
    std::size_t operator()(const probe_hub::key& k) const {
        // FNV-1a over the bytes that tell servers apart.
        std::uint64_t hash = 1469598103934665603ull;
        const auto mix = [&hash](unsigned char byte) { hash = (hash ^ byte) * 1099511628211ull; };
        for (std::size_t i = 0; i < (k.v6 ? 16u : 4u); ++i) {
            mix(k.address[i]);
        }
        mix(static_cast<unsigned char>(k.port >> 8));
        mix(static_cast<unsigned char>(k.port & 0xFF));
        return static_cast<std::size_t>(hash);
    }
};

probe_hub::key key_of(const probe_hub::endpoint& server) {
    probe_hub::key k;
    k.port = server.port();
    if (server.address().is_v6()) {
        k.v6 = true;
        const auto bytes = server.address().to_v6().to_bytes();
        std::memcpy(k.address.data(), bytes.data(), bytes.size());
    } else {
        const auto bytes = server.address().to_v4().to_bytes();
        std::memcpy(k.address.data(), bytes.data(), bytes.size());
    }
    return k;
}

}  // namespace

// One request waiting for a probe another began. Touched only on its own
// executor, to which the hub posts the answer.
struct probe_hub::waiter {
    waiter(asio::any_io_executor where, asio::steady_timer& timer)
        : executor(std::move(where)), wake(&timer) {}
    asio::any_io_executor executor;
    asio::steady_timer* wake;  // null once it stopped waiting
    bool done = false;
    probe_result answer;
};

// A probe under way, run by the request that began it, on its executor, and
// ending by that request's deadline.
struct probe_hub::flight {
    flight(const asio::any_io_executor& executor, clock::time_point until)
        : executor(executor), deadline(executor, until), began(clock::now()) {}
    asio::any_io_executor executor;
    asio::steady_timer deadline;
    const clock::time_point began;
    // Under the shard's lock.
    std::vector<std::shared_ptr<waiter>> waiters;
    bool leader_gone = false;  // the request that began it went away
};

struct alignas(64) probe_hub::shard {
    struct kept_result {
        probe_result result;
        std::pmr::list<key>::iterator place;
    };
    std::mutex mutex;
    // The maps' and the list's nodes, reused from one probe to the next
    // rather than asked of the heap each time; used under the lock alone.
    std::pmr::unsynchronized_pool_resource nodes;
    std::pmr::unordered_map<key, std::shared_ptr<flight>, key_hash> flights{&nodes};
    std::pmr::unordered_map<key, kept_result, key_hash> kept{&nodes};
    std::pmr::list<key> oldest_first{&nodes};
};

probe_hub::probe_hub(clock::duration cache, std::size_t most_kept)
    : cache_(cache),
      most_kept_a_shard_(std::max<std::size_t>(1, most_kept / shard_count)),
      shards_(std::make_unique<shard[]>(shard_count)) {}

probe_hub::~probe_hub() = default;

probe_hub::shard& probe_hub::shard_of(const key& server_key) const {
    return shards_[key_hash{}(server_key) % shard_count];
}

std::optional<probe_result> probe_hub::cached(const endpoint& server) {
    if (cache_ <= clock::duration::zero()) {
        return std::nullopt;
    }
    const key server_key = key_of(server);
    shard& where = shard_of(server_key);
    const std::lock_guard<std::mutex> held(where.mutex);
    const auto found = where.kept.find(server_key);
    if (found == where.kept.end() || clock::now() - found->second.result.sent >= cache_) {
        return std::nullopt;
    }
    cached_.fetch_add(1, std::memory_order_relaxed);
    return found->second.result;
}

asio::awaitable<probe_hub::answer> probe_hub::probe(const endpoint& server, probe_control& control,
                                                    unsigned retries, std::string* reply) {
    const key server_key = key_of(server);
    shard& where = shard_of(server_key);
    while (true) {
        std::shared_ptr<flight> under_way;
        std::shared_ptr<waiter> me;
        {
            const std::lock_guard<std::mutex> held(where.mutex);
            auto found = where.flights.find(server_key);
            if (found == where.flights.end()) {
                under_way = std::make_shared<flight>(control.deadline.get_executor(),
                                                     control.deadline.expiry());
                where.flights.emplace(server_key, under_way);
            } else {
                under_way = found->second;
                me = std::make_shared<waiter>(control.deadline.get_executor(), control.deadline);
                under_way->waiters.push_back(me);
            }
        }
        if (!me) {
            sent_.fetch_add(1, std::memory_order_relaxed);
            // Its client gone, the probe goes on for those who joined it, or
            // ends at once when nobody did.
            control.on_gone = [&where, raw = under_way.get()] {
                const std::lock_guard<std::mutex> held(where.mutex);
                raw->leader_gone = true;
                if (raw->waiters.empty()) {
                    raw->deadline.expires_at(clock::time_point::min());
                }
            };
            answer own;
            own.result = co_await probe_server(server, under_way->deadline, retries, reply);
            control.on_gone = nullptr;
            finish(where, server_key, under_way, own.result);
            co_return own;
        }
        shared_.fetch_add(1, std::memory_order_relaxed);
        while (!me->done && !control.client_gone && control.deadline.expiry() > clock::now()) {
            boost::system::error_code woken;
            co_await control.deadline.async_wait(asio::redirect_error(asio::use_awaitable, woken));
        }
        me->wake = nullptr;
        answer joined;
        joined.from = source::shared;
        if (!me->done) {
            // By this request's own limit, the probe still under way.
            {
                const std::lock_guard<std::mutex> held(where.mutex);
                std::erase(under_way->waiters, me);
                if (under_way->waiters.empty() && under_way->leader_gone) {
                    asio::post(under_way->executor, [under_way] {
                        under_way->deadline.expires_at(clock::time_point::min());
                    });
                }
            }
            joined.result.status.outcome = status_outcome::timed_out;
            joined.result.sent = under_way->began;
            co_return joined;
        }
        const bool time_left = !control.client_gone && control.deadline.expiry() > clock::now();
        if (me->answer.status.outcome != status_outcome::timed_out || !time_left) {
            joined.result = me->answer;
            co_return joined;
        }
        // The probe ended at the deadline of the request that began it with
        // no answer: this one still has time, and asks again.
    }
}

void probe_hub::finish(shard& where, const key& server_key, const std::shared_ptr<flight>& done,
                       const probe_result& result) {
    std::vector<std::shared_ptr<waiter>> waiters;
    {
        const std::lock_guard<std::mutex> held(where.mutex);
        const auto found = where.flights.find(server_key);
        if (found != where.flights.end() && found->second == done) {
            where.flights.erase(found);
        }
        waiters.swap(done->waiters);
        if (cache_ > clock::duration::zero()) {
            keep(where, server_key, result);
        }
    }
    for (const std::shared_ptr<waiter>& w : waiters) {
        asio::post(w->executor, [w, result] {
            if (w->wake != nullptr) {
                w->answer = result;
                w->done = true;
                w->wake->cancel();
            }
        });
    }
}

void probe_hub::keep(shard& where, const key& server_key, const probe_result& result) {
    const clock::time_point now = clock::now();
    // The oldest go first: once past the cache, or to make room.
    while (!where.oldest_first.empty()) {
        const auto oldest = where.kept.find(where.oldest_first.front());
        const bool young = now - oldest->second.result.sent < cache_;
        if (young && where.kept.size() < most_kept_a_shard_) {
            break;
        }
        if (young && oldest->first == server_key) {
            break;  // replaced below, taking no more room
        }
        where.kept.erase(oldest);
        where.oldest_first.pop_front();
    }
    auto [entry, fresh] = where.kept.try_emplace(server_key);
    if (fresh) {
        entry->second.place = where.oldest_first.insert(where.oldest_first.end(), server_key);
    } else {
        where.oldest_first.splice(where.oldest_first.end(), where.oldest_first,
                                  entry->second.place);
    }
    entry->second.result = result;
}
