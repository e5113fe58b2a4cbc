// The bcrypt checks on libcrypt's crypt_r, the digests on OpenSSL's SHA-256,
// and the bounds on both.
#include "exporter/password_checker.h"

#include <crypt.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cstring>
#include <memory>

namespace asio = boost::asio;

namespace {

// Checks beyond these wait for none: a flood of wrong passwords costs the
// pool's threads, never the memory of a queue. A pair that matched once
// is not checked again, so a scraper is not held back by the flood.
constexpr std::size_t most_pending = 64;
constexpr std::size_t most_remembered = 4096;
constexpr unsigned check_threads = 2;

// A hash of the usual cost, checked for a user that is not there.
std::string stand_in_hash() {
    char salt[CRYPT_GENSALT_OUTPUT_SIZE];
    if (crypt_gensalt_rn("$2y$", 10, nullptr, 0, salt, sizeof salt) == nullptr) {
        return {};
    }
    auto work = std::make_unique<crypt_data>();
    std::memset(work.get(), 0, sizeof(crypt_data));
    const char* made = crypt_r("", salt, work.get());
    return made != nullptr ? made : "";
}

std::string digest(const std::string& user, const std::string& hash, const std::string& password) {
    const std::string joined = user + '\0' + hash + '\0' + password;
    unsigned char out[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    if (EVP_Digest(joined.data(), joined.size(), out, &length, EVP_sha256(), nullptr) != 1) {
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

// The check as a coroutine of its own, its arguments copies in its own
// frame: it runs on the pool while the caller's frame waits.
// cppcheck-suppress passedByValue
asio::awaitable<bool> check_there(std::string password, std::string hash) {
    co_return bcrypt_matches(password, hash);
}

}  // namespace

password_checker::password_checker() : pool_(check_threads), stand_in_(stand_in_hash()) {}

password_checker::~password_checker() {
    pool_.stop();
    pool_.join();
}

// Copies, as the coroutine's frame outlives the caller's strings.
// cppcheck-suppress passedByValue
asio::awaitable<bool> password_checker::check(std::string user, std::string password,
                                              std::string hash) {
    const bool known = !hash.empty();
    const std::string key = known ? digest(user, hash, password) : std::string();
    {
        const std::lock_guard<std::mutex> held(mutex_);
        if (known && !key.empty() && matched_.count(key) != 0) {
            co_return true;
        }
        if (pending_ >= most_pending) {
            co_return false;
        }
        ++pending_;
    }
    const std::string against = known ? hash : stand_in_;
    const bool matches =
        co_await asio::co_spawn(pool_, check_there(password, against), asio::use_awaitable);
    const std::lock_guard<std::mutex> held(mutex_);
    --pending_;
    if (known && matches && !key.empty()) {
        if (matched_.size() >= most_remembered) {
            matched_.clear();
        }
        matched_.insert(key);
    }
    co_return (known && matches);
}
