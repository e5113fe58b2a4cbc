// The lookups on Windows, which has no c-ares: the system's blocking lookup
// on a pool of threads that every io_context shares. A name whose lookup
// hangs holds one of the pool's threads until the system gives up on it;
// --lookup.threads sets how many such names it takes to hold them all.

#include <mutex>

#include "exporter/core/address_text.h"
#include "exporter/core/asio.h"
#include "exporter/probe/lookup_pool.h"
#include "exporter/probe/name_resolver.h"

namespace asio = boost::asio;

struct name_resolver::state {
    std::shared_ptr<lookup_pool> pool;
};

namespace {

// One pool for the process, made by the first io_context's resolver.
std::shared_ptr<lookup_pool> shared_pool(unsigned threads) {
    static std::mutex guard;
    static std::weak_ptr<lookup_pool> current;
    const std::lock_guard<std::mutex> held(guard);
    std::shared_ptr<lookup_pool> pool = current.lock();
    if (!pool) {
        pool = std::make_shared<lookup_pool>(threads);
        current = pool;
    }
    return pool;
}

}  // namespace

// The system's lookups keep no descriptors of the exporter's.
const std::size_t name_resolver::kept_descriptors = 0;

name_resolver::name_resolver(asio::io_context&, unsigned lookup_threads)
    : state_(std::make_shared<state>(state{shared_pool(lookup_threads)})) {}

name_resolver::~name_resolver() = default;

std::uint64_t name_resolver::lookups_begun() const {
    return state_->pool->lookups_begun();
}

asio::awaitable<std::optional<name_resolver::address>> name_resolver::lookup(
    const std::string& name, asio::steady_timer& deadline) {
    if (const std::optional<address> numeric = read_numeric_ipv4(name)) {
        co_return numeric;
    }
    co_return co_await state_->pool->lookup(name, deadline);
}
