// The web configuration's reader, on yaml-cpp, strict as Prometheus's own:
// every key known, every value of its kind, the checks the format asks for.
#include "exporter/core/web_config.h"

#include <yaml-cpp/yaml.h>

#include <algorithm>
#include <cctype>
#include <iterator>
#include <optional>

#include "exporter/core/text_reading.h"

namespace {

// A fault in the file: the reader stops at the first one.
struct web_config_fault {
    std::string what;
};

[[noreturn]] void fault(std::string what) {
    throw web_config_fault{std::move(what)};
}

std::string lower(std::string_view text) {
    std::string out(text);
    std::transform(out.begin(), out.end(), out.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return out;
}

// The keys of a mapping; each one must be in `known`.
void check_keys(const YAML::Node& node, std::string_view where,
                std::initializer_list<std::string_view> known) {
    if (!node.IsMap()) {
        fault(std::string(where) + " is not a mapping of keys to values");
    }
    for (const auto& entry : node) {
        if (!entry.first.IsScalar()) {
            fault(std::string(where) + " has a key that is no plain text");
        }
        const std::string key = entry.first.Scalar();
        if (std::find(known.begin(), known.end(), key) == known.end()) {
            fault(std::string(where) + " has no key " + key);
        }
    }
}

// A key left out reads as an undefined node, which must not be asked
// anything more: it is as good as null here.
bool absent(const YAML::Node& node) {
    return !node.IsDefined() || node.IsNull();
}

std::string text_of(const YAML::Node& node, std::string_view key) {
    if (absent(node)) {
        return {};
    }
    if (!node.IsScalar()) {
        fault(std::string(key) + " takes a text");
    }
    return node.Scalar();
}

bool boolean_of(const YAML::Node& node, std::string_view key) {
    const std::string text = text_of(node, key);
    if (text == "true") {
        return true;
    }
    if (text == "false") {
        return false;
    }
    fault(std::string(key) + " takes true or false");
}

std::vector<std::string> list_of(const YAML::Node& node, std::string_view key) {
    std::vector<std::string> items;
    if (absent(node)) {
        return items;
    }
    if (!node.IsSequence()) {
        fault(std::string(key) + " takes a list");
    }
    std::transform(node.begin(), node.end(), std::back_inserter(items),
                   [key](const YAML::Node& item) { return text_of(item, key); });
    return items;
}

// One PEM given inline (`inline_key`) or as a file (`file_key`), never both.
pem_source pem_of(const YAML::Node& node, std::string_view inline_key, std::string_view file_key) {
    pem_source source;
    source.text = text_of(node[std::string(inline_key)], inline_key);
    source.file = text_of(node[std::string(file_key)], file_key);
    if (!source.text.empty() && !source.file.empty()) {
        fault("give " + std::string(inline_key) + " or " + std::string(file_key) + ", not both");
    }
    return source;
}

client_auth client_auth_of(const std::string& name) {
    static constexpr std::pair<std::string_view, client_auth> names[] = {
        {"NoClientCert", client_auth::none},
        {"RequestClientCert", client_auth::request},
        {"RequireAnyClientCert", client_auth::require_any},
        {"VerifyClientCertIfGiven", client_auth::verify_if_given},
        {"RequireAndVerifyClientCert", client_auth::require_and_verify},
    };
    for (const auto& [text, value] : names) {
        if (name == text) {
            return value;
        }
    }
    fault(
        "client_auth_type takes NoClientCert, RequestClientCert, RequireAnyClientCert, "
        "VerifyClientCertIfGiven or RequireAndVerifyClientCert, not " +
        name);
}

tls_version version_of(const std::string& name, std::string_view key) {
    static constexpr std::pair<std::string_view, tls_version> names[] = {
        {"TLS10", tls_version::tls10},
        {"TLS11", tls_version::tls11},
        {"TLS12", tls_version::tls12},
        {"TLS13", tls_version::tls13},
    };
    for (const auto& [text, value] : names) {
        if (name == text) {
            return value;
        }
    }
    fault(std::string(key) + " takes TLS10, TLS11, TLS12 or TLS13, not " + name);
}

void read_tls(const YAML::Node& node, web_config& config) {
    check_keys(node, "tls_server_config",
               {"cert", "key", "client_ca", "cert_file", "key_file", "client_auth_type",
                "client_ca_file", "client_allowed_sans", "min_version", "max_version",
                "cipher_suites", "prefer_server_cipher_suites", "curve_preferences"});
    tls_config& tls = config.tls;
    tls.cert = pem_of(node, "cert", "cert_file");
    tls.key = pem_of(node, "key", "key_file");
    tls.client_ca = pem_of(node, "client_ca", "client_ca_file");
    const std::string auth = text_of(node["client_auth_type"], "client_auth_type");
    tls.auth = auth.empty() ? client_auth::none : client_auth_of(auth);
    tls.client_allowed_sans = list_of(node["client_allowed_sans"], "client_allowed_sans");
    const std::string least = text_of(node["min_version"], "min_version");
    const std::string most = text_of(node["max_version"], "max_version");
    if (!least.empty()) {
        tls.min_version = version_of(least, "min_version");
    }
    if (!most.empty()) {
        tls.max_version = version_of(most, "max_version");
    }
    if (std::vector<std::string> suites = list_of(node["cipher_suites"], "cipher_suites");
        !suites.empty()) {
        tls.cipher_suites = std::move(suites);
    }
    if (!absent(node["prefer_server_cipher_suites"])) {
        tls.prefer_server_cipher_suites =
            boolean_of(node["prefer_server_cipher_suites"], "prefer_server_cipher_suites");
    }
    tls.curve_preferences = list_of(node["curve_preferences"], "curve_preferences");

    // An empty section turns TLS off; any setting in it asks for TLS, which
    // needs a certificate and its key.
    config.tls_enabled = node.size() != 0;
    if (!config.tls_enabled) {
        return;
    }
    if (!tls.cert.given()) {
        fault("tls_server_config has no cert_file or cert");
    }
    if (!tls.key.given()) {
        fault("tls_server_config has a cert but no key_file or key");
    }
    const bool verifies =
        tls.auth == client_auth::verify_if_given || tls.auth == client_auth::require_and_verify;
    if (tls.client_ca.given() && !verifies) {
        fault("client_ca_file is given, but client_auth_type " + auth +
              " checks no certificate against it");
    }
    if (verifies && !tls.client_ca.given()) {
        fault("client_auth_type " + auth + " needs client_ca_file or client_ca");
    }
    if (!tls.client_allowed_sans.empty() && tls.auth != client_auth::require_any &&
        tls.auth != client_auth::require_and_verify) {
        fault(
            "client_allowed_sans needs client_auth_type RequireAnyClientCert or "
            "RequireAndVerifyClientCert");
    }
    if (tls.min_version > tls.max_version) {
        fault("min_version is above max_version");
    }
}

// The headers the format allows, with the values it allows where it names
// them; blank values leave a header out.
void read_headers(const YAML::Node& node, web_config& config) {
    check_keys(node, "headers",
               {"Content-Security-Policy", "X-Frame-Options", "X-Content-Type-Options",
                "X-XSS-Protection", "Strict-Transport-Security"});
    for (const auto& entry : node) {
        const std::string name = entry.first.Scalar();
        const std::string value = text_of(entry.second, name);
        if (value.find_first_of("\r\n") != std::string::npos) {
            fault("the header " + name + " has a line break");
        }
        if (trimmed(value).empty()) {
            continue;
        }
        if (name == "X-Frame-Options" && lower(value) != "deny" && lower(value) != "sameorigin") {
            fault("X-Frame-Options takes deny or sameorigin");
        }
        if (name == "X-Content-Type-Options" && lower(value) != "nosniff") {
            fault("X-Content-Type-Options takes nosniff");
        }
        config.headers.emplace_back(name, value);
    }
}

void read_users(const YAML::Node& node, web_config& config) {
    if (absent(node)) {
        return;
    }
    if (!node.IsMap()) {
        fault("basic_auth_users is not a mapping of user names to bcrypt hashes");
    }
    for (const auto& entry : node) {
        const std::string user = text_of(entry.first, "basic_auth_users");
        const std::string hash = text_of(entry.second, user);
        if (user.empty() || user.find(':') != std::string::npos) {
            fault("basic_auth_users has a user name that is empty or holds a colon");
        }
        if (!is_bcrypt_hash(hash)) {
            fault("the password of " + user + " is no bcrypt hash ($2y$10$...)");
        }
        config.users.emplace_back(user, hash);
    }
}

void read_rate_limit(const YAML::Node& node, web_config& config) {
    check_keys(node, "rate_limit", {"interval", "burst"});
    const std::string interval = text_of(node["interval"], "interval");
    const std::optional<double> seconds = read_go_duration(interval);
    if (!seconds) {
        fault("interval takes a duration such as 1s or 500ms, not " + interval);
    }
    const std::string burst = text_of(node["burst"], "burst");
    unsigned count = 0;
    if (!read_whole_number(burst, count)) {
        fault("burst takes a whole number, not " + burst);
    }
    config.rate_interval_seconds = *seconds;
    config.rate_burst = count;
    if (config.rate_interval_seconds > 0 && config.rate_burst == 0) {
        fault("a rate limit with an interval needs a burst of 1 or more");
    }
}

// A reason as one line: the keys and values it quotes come from the file,
// and a control character there shows as \xNN.
std::string one_line(std::string_view reason) {
    std::string line;
    for (const char c : reason) {
        const auto byte = static_cast<unsigned char>(c);
        if (byte < 0x20 || byte == 0x7F) {
            constexpr char digits[] = "0123456789ABCDEF";
            line += "\\x";
            line += digits[byte >> 4];
            line += digits[byte & 0xF];
        } else {
            line += c;
        }
    }
    return line;
}

}  // namespace

bool is_bcrypt_hash(std::string_view hash) {
    if (hash.size() != 60 || hash[0] != '$' || hash[1] != '2' ||
        (hash[2] != 'a' && hash[2] != 'b' && hash[2] != 'y') || hash[3] != '$' || hash[6] != '$') {
        return false;
    }
    const int cost = (hash[4] - '0') * 10 + (hash[5] - '0');
    if (hash[4] < '0' || hash[4] > '9' || hash[5] < '0' || hash[5] > '9' || cost < 4 || cost > 31) {
        return false;
    }
    return std::all_of(hash.begin() + 7, hash.end(), [](char c) {
        return std::isalnum(static_cast<unsigned char>(c)) != 0 || c == '.' || c == '/';
    });
}

bool read_web_config(std::string_view yaml, web_config& config, std::string& error) {
    config = web_config{};
    try {
        const YAML::Node root = YAML::Load(std::string(yaml));
        if (root.IsNull()) {
            return true;  // an empty file: plain HTTP, no passwords
        }
        check_keys(root, "the web configuration",
                   {"tls_server_config", "http_server_config", "basic_auth_users", "rate_limit"});
        if (!absent(root["tls_server_config"])) {
            read_tls(root["tls_server_config"], config);
        }
        if (const YAML::Node http = root["http_server_config"]; !absent(http)) {
            check_keys(http, "http_server_config", {"http2", "headers"});
            if (!absent(http["http2"])) {
                (void)boolean_of(http["http2"], "http2");  // HTTP/1.1 is all it serves
            }
            if (!absent(http["headers"])) {
                read_headers(http["headers"], config);
            }
        }
        read_users(root["basic_auth_users"], config);
        if (!absent(root["rate_limit"])) {
            read_rate_limit(root["rate_limit"], config);
        }
        return true;
    } catch (const web_config_fault& wrong) {
        error = one_line(wrong.what);
    } catch (const YAML::Exception& wrong) {
        error = one_line("not YAML the exporter can read: " + wrong.msg + " (line " +
                         std::to_string(wrong.mark.line + 1) + ")");
    }
    config = web_config{};
    return false;
}
