// What the servers' page knows of each server the servers file lists: its
// last result, its last counts, since when it has not answered, and whether
// a refresh of it is under way. Every probe of a listed target writes here,
// whoever asked for it; the list follows the file as it is read again.
#pragma once

#include <chrono>
#include <cstddef>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "exporter/core/servers_file.h"
#include "exporter/probe/prober.h"

class server_board {
  public:
    using clock = std::chrono::steady_clock;

    struct server_state {
        bool probed = false;
        probe_result last;                      // the last result, when probed
        std::optional<probe_result> last_good;  // the last with both counts
        clock::time_point down_since;           // while the last failed: its first failure
        bool refreshing = false;
    };

    server_board();

    // The servers listed now; what was known of those still listed stays.
    void list(const std::vector<server_group>& groups);

    // A probe's result, when `target` (HOST:PORT) is listed.
    void record(const std::string& target, const probe_result& result);

    // What is known of a listed `target`; nothing when it is not listed.
    std::optional<server_state> state_of(const std::string& target) const;

    // Marks a refresh of `target` under way when it is listed, none is, and
    // its last result's query left `stale` or longer ago (or it has none).
    bool claim_refresh(const std::string& target, clock::duration stale);
    // A refresh that ended without a result.
    void release(const std::string& target);

  private:
    struct shard {
        mutable std::mutex mutex;
        std::unordered_map<std::string, server_state> servers;
    };
    shard& shard_of(const std::string& target) const;

    std::unique_ptr<shard[]> shards_;
};
