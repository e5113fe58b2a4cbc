// The shared bucket and the clients' own, under one lock.
#include "exporter/web/rate_limiter.h"

#include <chrono>

using std::chrono::steady_clock;

void rate_limiter::renew(const void* settings, double interval_seconds, unsigned burst) {
    // The clients that may each hold a bucket at once, in a few megabytes.
    constexpr std::size_t most_clients = 16384;
    if (settings != from_ || !shared_) {
        from_ = settings;
        shared_.emplace(interval_seconds, burst);
        clients_.emplace(interval_seconds, burst, most_clients);
    }
}

bool rate_limiter::admit(const void* settings, double interval_seconds, unsigned burst,
                         const std::string* client) {
    const std::lock_guard<std::mutex> held(mutex_);
    renew(settings, interval_seconds, burst);
    const steady_clock::time_point now = steady_clock::now();
    return client == nullptr ? shared_->take(now) : clients_->take(*client, now);
}

bool rate_limiter::client_may_try(const void* settings, double interval_seconds, unsigned burst,
                                  const std::string& client) {
    const std::lock_guard<std::mutex> held(mutex_);
    renew(settings, interval_seconds, burst);
    return clients_->has_token(client, steady_clock::now());
}
