// The bcrypt hashes by libcrypt, and basic authentication's Base64 by OpenSSL.
#include "support/web_credentials.h"

#include <crypt.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <cstring>
#include <memory>

std::string bcrypt_of(const std::string& password, const char* prefix, unsigned long cost) {
    char salt[CRYPT_GENSALT_OUTPUT_SIZE];
    // Random bytes given, not left to libcrypt, which has no source of its
    // own on Windows.
    unsigned char random[16];
    if (RAND_bytes(random, sizeof random) != 1 ||
        crypt_gensalt_rn(prefix, cost, reinterpret_cast<const char*>(random), sizeof random, salt,
                         sizeof salt) == nullptr) {
        return {};
    }
    auto work = std::make_unique<crypt_data>();
    std::memset(work.get(), 0, sizeof(crypt_data));
    const char* made = crypt_r(password.c_str(), salt, work.get());
    return made != nullptr ? made : "";
}

std::string basic(const std::string& user_and_password) {
    std::string encoded(4 * ((user_and_password.size() + 2) / 3) + 1, '\0');
    const int length =
        EVP_EncodeBlock(reinterpret_cast<unsigned char*>(encoded.data()),
                        reinterpret_cast<const unsigned char*>(user_and_password.data()),
                        static_cast<int>(user_and_password.size()));
    encoded.resize(static_cast<std::size_t>(length));
    return "Basic " + encoded;
}
