// The board's shards, each a map from a listed target to what is known of
// it under a lock of its own.
#include "exporter/probe/server_board.h"

#include <functional>

#include "exporter/core/target.h"

namespace {

// list and shard_of both take the hash modulo this count; if they differed, lookups would miss
// listed targets.
constexpr std::size_t shard_count = 16;

}  // namespace

server_board::server_board() : shards_(std::make_unique<shard[]>(shard_count)) {}

server_board::shard& server_board::shard_of(const std::string& target) const {
    return shards_[std::hash<std::string>{}(target) % shard_count];
}

void server_board::list(const std::vector<server_group>& groups) {
    // Filled before any lock is taken, so that building the maps holds up no other caller; a
    // target listed twice gets one entry.
    std::vector<std::unordered_map<std::string, server_state>> listed(shard_count);
    for (const server_group& group : groups) {
        for (const probe_target& target : group.targets) {
            std::string shown = shown_target(target);
            const std::size_t at = std::hash<std::string>{}(shown) % shard_count;
            listed[at].try_emplace(std::move(shown));
        }
    }
    for (std::size_t i = 0; i < shard_count; ++i) {
        // Shards change one at a time, so a concurrent caller may meet the new list in one and the
        // old in another.
        const std::lock_guard<std::mutex> held(shards_[i].mutex);
        for (auto& [target, state] : listed[i]) {
            const auto known = shards_[i].servers.find(target);
            if (known != shards_[i].servers.end()) {
                // A target still listed keeps its results and any refresh claim; the swap drops
                // the rest.
                state = known->second;
            }
        }
        shards_[i].servers.swap(listed[i]);
    }
}

void server_board::record(const std::string& target, const probe_result& result) {
    shard& where = shard_of(target);
    const std::lock_guard<std::mutex> held(where.mutex);
    const auto found = where.servers.find(target);
    if (found == where.servers.end()) {
        return;
    }
    server_state& state = found->second;
    // Read before last is overwritten, so that down_since stays at the first failure of a run:
    // failures sent at 10 s and 40 s leave 10 s, and after a success at 70 s a failure at 100 s
    // sets 100 s.
    const bool was_down = state.probed && state.last.status.outcome != status_outcome::complete;
    if (result.status.outcome == status_outcome::complete) {
        state.last_good = result;
    } else if (!was_down) {
        state.down_since = result.sent;
    }
    state.probed = true;
    state.last = result;
    state.refreshing = false;
}

std::optional<server_board::server_state> server_board::state_of(const std::string& target) const {
    shard& where = shard_of(target);
    const std::lock_guard<std::mutex> held(where.mutex);
    const auto found = where.servers.find(target);
    if (found == where.servers.end()) {
        return std::nullopt;
    }
    return found->second;
}

bool server_board::claim_refresh(const std::string& target, clock::duration stale) {
    shard& where = shard_of(target);
    const std::lock_guard<std::mutex> held(where.mutex);
    const auto found = where.servers.find(target);
    // Tested and set under one lock, so of several callers at once one gets the claim. Age counts
    // from when the query left: with stale at 30 s, a result 29 s old refuses and one 30 s old
    // allows.
    if (found == where.servers.end() || found->second.refreshing ||
        (found->second.probed && clock::now() - found->second.last.sent < stale)) {
        return false;
    }
    found->second.refreshing = true;
    return true;
}

// Gives up a claim without a result; last is untouched, so a stale target can be claimed again at
// once.
void server_board::release(const std::string& target) {
    shard& where = shard_of(target);
    const std::lock_guard<std::mutex> held(where.mutex);
    const auto found = where.servers.find(target);
    if (found != where.servers.end()) {
        found->second.refreshing = false;
    }
}
