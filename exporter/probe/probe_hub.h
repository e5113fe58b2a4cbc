// Probes shared among the requests for one server, on every thread, and the
// results kept for --probe.cache. A request for a server whose probe is
// under way waits for that probe's answer rather than sending another; the
// probe ends by the deadline of the request that began it, and a request
// that joined it and still has time when it ends with no answer sends a
// query of its own, which later requests may share in turn. A result whose
// query left less than the cache ago answers with no datagram at all. Only
// results are shared, never across servers; a shared failure is that
// failure for each.
//
// Flights and kept results are split by server over shards, each under a
// lock of its own, and kept results go oldest first in constant time, so
// that neither many threads nor many servers slow a probe down.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "exporter/core/asio.h"
#include "exporter/probe/probe_control.h"
#include "exporter/probe/prober.h"

class probe_hub {
  public:
    using clock = std::chrono::steady_clock;
    using endpoint = boost::asio::ip::udp::endpoint;

    // Where a request's result came from.
    enum class source { own, shared, cached };
    struct answer {
        probe_result result;
        source from = source::own;
    };

    // Results answer for `cache` after their query left (zero: none is
    // kept); at most `most_kept` of them are kept, the oldest going first.
    probe_hub(clock::duration cache, std::size_t most_kept);
    ~probe_hub();
    probe_hub(const probe_hub&) = delete;
    probe_hub& operator=(const probe_hub&) = delete;

    // A result for `server` whose query left less than the cache ago.
    std::optional<probe_result> cached(const endpoint& server);

    // The probe of `server` for one request, ending by the request's
    // deadline; runs on the request's executor, whose context one thread
    // runs. A probe this request begins sends `retries` more queries while
    // no reply has come; `reply`, when given, takes the datagram it
    // received.
    boost::asio::awaitable<answer> probe(const endpoint& server, probe_control& control,
                                         unsigned retries = 0, std::string* reply = nullptr);

    // Probes begun (a query each), requests that joined one under way, and
    // requests answered from a kept result.
    std::uint64_t sent() const {
        return sent_.load(std::memory_order_relaxed);
    }
    std::uint64_t shared() const {
        return shared_.load(std::memory_order_relaxed);
    }
    std::uint64_t cached_answers() const {
        return cached_.load(std::memory_order_relaxed);
    }

    // A server as the shards know it: its address's bytes and its port.
    struct key {
        std::array<unsigned char, 16> address{};
        std::uint16_t port = 0;
        bool v6 = false;
        bool operator==(const key&) const = default;
    };
    struct shard;

  private:
    struct flight;
    struct waiter;
    void finish(shard& where, const key& server_key, const std::shared_ptr<flight>& done,
                const probe_result& result);
    void keep(shard& where, const key& server_key, const probe_result& result);
    shard& shard_of(const key& server_key) const;

    const clock::duration cache_;
    const std::size_t most_kept_a_shard_;
    std::unique_ptr<shard[]> shards_;
    std::atomic<std::uint64_t> sent_{0};
    std::atomic<std::uint64_t> shared_{0};
    std::atomic<std::uint64_t> cached_{0};
};
