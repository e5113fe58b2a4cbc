// The web configuration's rate limit, shared by every thread: rebuilt when
// the settings it came from are replaced. A request that passed the
// password check (or met none) takes from the bucket they all share; any
// other from its client's own, so a stranger cannot spend a scraper's.
#pragma once

#include <mutex>
#include <optional>
#include <string>

#include "exporter/core/token_bucket.h"

class rate_limiter {
  public:
    // Whether a request now may go on: from the shared bucket when `client`
    // is null, else from that client's (client_of) own.
    bool admit(const void* settings, double interval_seconds, unsigned burst,
               const std::string* client);

    // Whether `client`'s own bucket has a token now, taking none: one that
    // has none is not worth a password check.
    bool client_may_try(const void* settings, double interval_seconds, unsigned burst,
                        const std::string& client);

  private:
    // The buckets for `settings`, new when they are not those of before.
    void renew(const void* settings, double interval_seconds, unsigned burst);

    std::mutex mutex_;
    const void* from_ = nullptr;
    std::optional<token_bucket> shared_;
    std::optional<client_buckets> clients_;
};
