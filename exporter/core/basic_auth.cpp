// The Authorization field's reading, on Beast's Base64 decoder.
#include "exporter/core/basic_auth.h"

#include <boost/beast/core/detail/base64.hpp>
#include <cctype>

#include "exporter/core/text_reading.h"

bool read_basic_credentials(std::string_view field, basic_credentials& credentials) {
    field = trimmed(field);
    constexpr std::string_view scheme = "basic";
    if (field.size() <= scheme.size() || field[scheme.size()] != ' ') {
        return false;
    }
    for (std::size_t i = 0; i < scheme.size(); ++i) {
        if (std::tolower(static_cast<unsigned char>(field[i])) != scheme[i]) {
            return false;
        }
    }
    const std::string_view encoded = trimmed(field.substr(scheme.size()));
    std::string_view body = encoded;
    while (!body.empty() && body.back() == '=' && encoded.size() - body.size() < 2) {
        body.remove_suffix(1);
    }
    if (encoded.empty() || encoded.size() % 4 != 0) {
        return false;
    }
    std::string decoded(boost::beast::detail::base64::decoded_size(encoded.size()), '\0');
    // The decoder stops at the first byte that is no Base64, or at padding:
    // all before the padding must have been read.
    const auto [written, read] =
        boost::beast::detail::base64::decode(decoded.data(), body.data(), body.size());
    if (read != body.size()) {
        return false;
    }
    decoded.resize(written);
    const std::size_t colon = decoded.find(':');
    if (colon == std::string::npos) {
        return false;
    }
    credentials.user = decoded.substr(0, colon);
    credentials.password = decoded.substr(colon + 1);
    return true;
}
