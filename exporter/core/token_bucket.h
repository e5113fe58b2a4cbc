// The rate limit of the web configuration: a bucket of `burst` tokens that
// gains one every `interval`, up to `burst`; each request takes one, and a
// request that finds none is refused (429). The requests that passed the
// password check share one bucket; every other client has its own, so a
// stranger spends only its own. Time is the caller's to give.
#pragma once

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <string>
#include <unordered_map>

class token_bucket {
  public:
    using time_point = std::chrono::steady_clock::time_point;

    token_bucket(double interval_seconds, unsigned burst)
        : interval_(interval_seconds), burst_(burst), tokens_(burst) {}

    // Whether a request at `now` may go on; it takes its token if so.
    bool take(time_point now) {
        if (interval_ <= 0) {
            return true;
        }
        refill(now);
        if (tokens_ < 1) {
            return false;
        }
        tokens_ -= 1;
        return true;
    }

    // Whether a request at `now` would find a token, taking none.
    bool has_token(time_point now) {
        if (interval_ <= 0) {
            return true;
        }
        refill(now);
        return tokens_ >= 1;
    }

    // When it is full again if nothing takes from it: from then on it is as
    // good as a new one.
    time_point full_at() const {
        if (!started_ || interval_ <= 0) {
            return time_point::min();
        }
        return last_ + std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                           std::chrono::duration<double>((burst_ - tokens_) * interval_));
    }

  private:
    void refill(time_point now) {
        if (started_) {
            const double gained = std::chrono::duration<double>(now - last_).count() / interval_;
            tokens_ = std::min(burst_, tokens_ + std::max(0.0, gained));
        }
        started_ = true;
        last_ = std::max(last_, now);
    }

    double interval_;
    double burst_;
    double tokens_;
    time_point last_;
    bool started_ = false;
};

// A bucket for each client, at most `most_clients` of them: a bucket that
// has filled up again is dropped to make room, as a new one would be full
// too; when none has, a newcomer finds no token until one has.
class client_buckets {
  public:
    using time_point = token_bucket::time_point;

    client_buckets(double interval_seconds, unsigned burst, std::size_t most_clients)
        : interval_(interval_seconds), burst_(burst), most_(most_clients) {}

    // As token_bucket::take, from `client`'s bucket.
    bool take(const std::string& client, time_point now) {
        token_bucket* bucket = find(client, now);
        return bucket != nullptr && bucket->take(now);
    }

    // As token_bucket::has_token, of `client`'s bucket.
    bool has_token(const std::string& client, time_point now) {
        token_bucket* bucket = find(client, now);
        return bucket != nullptr && bucket->has_token(now);
    }

    std::size_t size() const {
        return buckets_.size();
    }

  private:
    token_bucket* find(const std::string& client, time_point now) {
        const auto found = buckets_.find(client);
        if (found != buckets_.end()) {
            return &found->second;
        }
        if (buckets_.size() >= most_ && now >= next_full_) {
            // One pass drops every full bucket and learns when the next
            // one fills, so a crowd of newcomers does not scan for nothing.
            next_full_ = time_point::max();
            for (auto at = buckets_.begin(); at != buckets_.end();) {
                const time_point full = at->second.full_at();
                if (full <= now) {
                    at = buckets_.erase(at);
                } else {
                    next_full_ = std::min(next_full_, full);
                    ++at;
                }
            }
        }
        if (buckets_.size() >= most_) {
            return nullptr;
        }
        return &buckets_.emplace(client, token_bucket(interval_, burst_)).first->second;
    }

    double interval_;
    unsigned burst_;
    std::size_t most_;
    std::unordered_map<std::string, token_bucket> buckets_;
    time_point next_full_ = time_point::min();
};
