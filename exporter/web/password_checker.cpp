// The bcrypt checks on libcrypt's crypt_r, the digests on OpenSSL's SHA-256,
// the queues taken in turn, and the bounds on all of them.
#include "exporter/web/password_checker.h"

#include <crypt.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <algorithm>
#include <cstring>
#include <thread>
#include <vector>

#include "exporter/core/asio.h"

namespace asio = boost::asio;
using std::chrono::steady_clock;

namespace {

// A request waits for its check within its deadline, one request a
// connection, so the connections' cap already bounds the checks waiting;
// this bound stands behind it.
constexpr std::size_t most_waiting = 16384;
constexpr std::size_t most_remembered_right = 4096;
constexpr std::size_t most_remembered_wrong = 16384;
constexpr std::size_t most_remembered_failing = 16384;

// A hash of the usual cost, checked for a user that is not there.
std::string stand_in_hash() {
    // Random bytes given, not left to libcrypt: on Windows it has no source
    // of its own and would make no salt, and then no stand-in.
    unsigned char random[16];
    char salt[CRYPT_GENSALT_OUTPUT_SIZE];
    if (RAND_bytes(random, sizeof random) != 1 ||
        crypt_gensalt_rn("$2y$", 10, reinterpret_cast<const char*>(random), sizeof random, salt,
                         sizeof salt) == nullptr) {
        return {};
    }
    auto work = std::make_unique<crypt_data>();
    std::memset(work.get(), 0, sizeof(crypt_data));
    const char* made = crypt_r("", salt, work.get());
    return made != nullptr ? made : "";
}

// Each part after its length, so that no two triples run together alike.
std::string joined(std::initializer_list<const std::string*> parts) {
    std::string out;
    for (const std::string* part : parts) {
        out += std::to_string(part->size()) + ':' + *part;
    }
    return out;
}

std::string digest(const std::string& user, const std::string& hash, const std::string& password) {
    const std::string input = joined({&user, &hash, &password});
    unsigned char out[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    if (EVP_Digest(input.data(), input.size(), out, &length, EVP_sha256(), nullptr) != 1) {
        return {};
    }
    return std::string(reinterpret_cast<const char*>(out), length);
}

bool bcrypt_matches(const std::string& password, const std::string& hash) {
    auto work = std::make_unique<crypt_data>();
    std::memset(work.get(), 0, sizeof(crypt_data));
    const char* made = crypt_r(password.c_str(), hash.c_str(), work.get());
    // A hash crypt_r cannot use gives "*0" or null, never the hash itself.
    return made != nullptr && std::strlen(made) == hash.size() &&
           CRYPTO_memcmp(made, hash.data(), hash.size()) == 0;
}

}  // namespace

// One request waiting for a check, woken on its own executor.
struct password_checker::waiter {
    asio::any_io_executor executor;
    asio::steady_timer* wake = nullptr;  // null once it waits no more
    bool done = false;
    verdict answer = verdict::not_checked;
};

// One pair to check, and every request waiting for it.
struct password_checker::pending {
    std::string key;  // its digest
    std::string queue;
    std::string password;
    std::string against;  // the user's hash, or the stand-in
    bool known = false;
    steady_clock::time_point until;  // the latest deadline of those waiting
    std::vector<std::shared_ptr<waiter>> waiters;
};

void password_checker::memory::add(const std::string& key) {
    if (!keys_.insert(key).second) {
        return;
    }
    order_.push_back(key);
    if (order_.size() > most_) {
        keys_.erase(order_.front());
        order_.pop_front();
    }
}

unsigned password_checker::default_threads() {
    return std::max(1U, std::min(2U, std::thread::hardware_concurrency() / 2));
}

password_checker::password_checker(unsigned threads)
    : stand_in_(stand_in_hash()),
      right_(most_remembered_right),
      wrong_(most_remembered_wrong),
      failing_(most_remembered_failing),
      pool_(threads) {}

password_checker::~password_checker() {
    pool_.stop();
    pool_.join();
}

std::optional<password_checker::verdict> password_checker::recalled(const std::string& key) const {
    if (right_.has(key)) {
        return verdict::right;
    }
    if (wrong_.has(key)) {
        return verdict::wrong;
    }
    return std::nullopt;
}

std::optional<password_checker::verdict> password_checker::recall(const std::string& user,
                                                                  const std::string& password,
                                                                  const std::string& hash) {
    const std::string key = digest(user, hash, password);
    const std::lock_guard<std::mutex> held(mutex_);
    return recalled(key);
}

// Copies, as the coroutine's frame outlives the caller's strings.
// cppcheck-suppress passedByValue
asio::awaitable<password_checker::verdict> password_checker::check(
    std::string user, std::string password, std::string hash, std::string client,
    steady_clock::time_point deadline) {
    const bool known = !hash.empty();
    const std::string key = digest(user, hash, password);
    if (key.empty()) {
        co_return verdict::not_checked;
    }
    {
        const std::lock_guard<std::mutex> held(mutex_);
        if (const std::optional<verdict> known_pair = recalled(key)) {
            co_return *known_pair;  // a scraper's every request but its first
        }
    }
    asio::steady_timer wake(co_await asio::this_coro::executor);
    wake.expires_at(deadline);
    const auto me = std::make_shared<waiter>();
    me->executor = wake.get_executor();
    me->wake = &wake;
    {
        const std::lock_guard<std::mutex> held(mutex_);
        if (const std::optional<verdict> known_pair = recalled(key)) {
            co_return *known_pair;  // checked in the meantime
        }
        if (const auto found = pending_.find(key); found != pending_.end()) {
            found->second->waiters.push_back(me);
            found->second->until = std::max(found->second->until, deadline);
        } else {
            if (waiting_ >= most_waiting) {
                co_return verdict::not_checked;
            }
            const std::string none;
            const std::string queue = joined({known ? &user : &none, &client});
            std::deque<std::shared_ptr<pending>>& line = queues_[queue];
            // A queue that has not failed (a scraper's, most likely) goes
            // ahead of those that have.
            if (line.empty() && failing_.has(queue)) {
                turns_.push_back(queue);
            } else if (line.empty()) {
                turns_.push_front(queue);
            }
            auto fresh = std::make_shared<pending>();
            fresh->key = key;
            fresh->queue = queue;
            fresh->password = std::move(password);
            if (known) {
                fresh->against = std::move(hash);
            } else {
                fresh->against = stand_in_;
            }
            fresh->known = known;
            fresh->until = deadline;
            fresh->waiters.push_back(me);
            line.push_back(fresh);
            pending_.emplace(key, std::move(fresh));
            ++waiting_;
            asio::post(pool_, [this] { run_next(); });
        }
    }
    while (!me->done && steady_clock::now() < deadline) {
        boost::system::error_code woken;
        co_await wake.async_wait(asio::redirect_error(asio::use_awaitable, woken));
    }
    me->wake = nullptr;
    co_return me->done ? me->answer : verdict::not_checked;
}

void password_checker::run_next() {
    std::shared_ptr<pending> taken;
    {
        const std::lock_guard<std::mutex> held(mutex_);
        while (!taken && !turns_.empty()) {
            const std::string queue = std::move(turns_.front());
            turns_.pop_front();
            const auto line = queues_.find(queue);
            std::shared_ptr<pending> next = std::move(line->second.front());
            line->second.pop_front();
            --waiting_;
            if (line->second.empty()) {
                queues_.erase(line);
            } else {
                turns_.push_back(queue);
            }
            if (next->until <= steady_clock::now()) {
                pending_.erase(next->key);  // no one waits for it any more
                continue;
            }
            taken = std::move(next);
        }
    }
    if (!taken) {
        return;  // taken by an earlier turn, or passed over
    }
    checks_run_.fetch_add(1);
    const bool right = bcrypt_matches(taken->password, taken->against) && taken->known;
    std::vector<std::shared_ptr<waiter>> woken;
    {
        const std::lock_guard<std::mutex> held(mutex_);
        (right ? right_ : wrong_).add(taken->key);
        if (!right) {
            failing_.add(taken->queue);
        }
        pending_.erase(taken->key);
        woken.swap(taken->waiters);
    }
    const verdict answer = right ? verdict::right : verdict::wrong;
    for (const std::shared_ptr<waiter>& one : woken) {
        asio::post(one->executor, [one, answer] {
            one->done = true;
            one->answer = answer;
            if (one->wake != nullptr) {
                one->wake->cancel();
            }
        });
    }
}
