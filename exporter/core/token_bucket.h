// The rate limit of the web configuration: a bucket of `burst` tokens that
// gains one every `interval`, up to `burst`; each request takes one, and a
// request that finds none is refused (429). Time is the caller's to give.
#pragma once

#include <algorithm>
#include <chrono>

class token_bucket {
  public:
    token_bucket(double interval_seconds, unsigned burst)
        : interval_(interval_seconds), burst_(burst), tokens_(burst) {}

    // Whether a request at `now` may go on; it takes its token if so.
    bool take(std::chrono::steady_clock::time_point now) {
        if (interval_ <= 0) {
            return true;
        }
        if (started_) {
            const double gained = std::chrono::duration<double>(now - last_).count() / interval_;
            tokens_ = std::min(burst_, tokens_ + std::max(0.0, gained));
        }
        started_ = true;
        last_ = now;
        if (tokens_ < 1) {
            return false;
        }
        tokens_ -= 1;
        return true;
    }

  private:
    double interval_;
    double burst_;
    double tokens_;
    std::chrono::steady_clock::time_point last_;
    bool started_ = false;
};
