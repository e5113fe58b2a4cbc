// The web settings' loading on OpenSSL through Boost.Asio's SSL context, the
// check of a client's names, and the reloads.
#include "exporter/config/web_settings.h"

#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include <fstream>
#include <sstream>

#include "exporter/core/asio.h"
#include "exporter/core/file_name.h"

namespace asio = boost::asio;

namespace {

std::string read_whole(const std::string& path, std::string& error) {
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        error = "cannot read " + path;
        return {};
    }
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

int version_number(tls_version version) {
    switch (version) {
        case tls_version::tls10:
            return TLS1_VERSION;
        case tls_version::tls11:
            return TLS1_1_VERSION;
        case tls_version::tls12:
            return TLS1_2_VERSION;
        case tls_version::tls13:
            break;
    }
    return TLS1_3_VERSION;
}

// Go names its curves otherwise than OpenSSL does.
std::string group_name(const std::string& go_name) {
    if (go_name == "CurveP256") {
        return "P-256";
    }
    if (go_name == "CurveP384") {
        return "P-384";
    }
    if (go_name == "CurveP521") {
        return "P-521";
    }
    if (go_name == "X25519") {
        return "X25519";
    }
    return {};
}

// The cipher suites by their IANA names, which Go uses, as OpenSSL's names.
std::string openssl_cipher_list(SSL_CTX* context, const std::vector<std::string>& names,
                                std::string& unknown) {
    std::string list;
    STACK_OF(SSL_CIPHER)* available = SSL_CTX_get_ciphers(context);
    for (const std::string& name : names) {
        const SSL_CIPHER* found = nullptr;
        for (int i = 0; available != nullptr && i < sk_SSL_CIPHER_num(available); ++i) {
            const SSL_CIPHER* cipher = sk_SSL_CIPHER_value(available, i);
            const char* standard = SSL_CIPHER_standard_name(cipher);
            if (standard != nullptr && name == standard) {
                found = cipher;
            }
        }
        if (found == nullptr) {
            unknown = name;
            return {};
        }
        // Appended in steps: GCC 12 warns of an overlap that is not there
        // (-Wrestrict) in "literal" + std::string when it inlines it.
        if (!list.empty()) {
            list += ':';
        }
        list += SSL_CIPHER_get_name(found);
    }
    return list;
}

// For a policy that asks for a certificate but does not check it.
int accept_any_certificate(int, X509_STORE_CTX*) {
    return 1;
}

// Offers HTTP/1.1 alone: it is all the exporter speaks.
int choose_http1(SSL*, const unsigned char** out, unsigned char* out_length,
                 const unsigned char* offered, unsigned int offered_length, void*) {
    static const unsigned char http1[] = {8, 'h', 't', 't', 'p', '/', '1', '.', '1'};
    unsigned char* chosen = nullptr;
    if (SSL_select_next_proto(&chosen, out_length, http1, sizeof http1, offered, offered_length) !=
        OPENSSL_NPN_NEGOTIATED) {
        return SSL_TLSEXT_ERR_NOACK;  // no ALPN, or none of ours: plain TLS still
    }
    *out = chosen;
    return SSL_TLSEXT_ERR_OK;
}

std::shared_ptr<asio::ssl::context> tls_context(const std::string& file, const tls_config& tls,
                                                std::string& error) {
    auto context = std::make_shared<asio::ssl::context>(asio::ssl::context::tls_server);
    SSL_CTX* native = context->native_handle();
    const auto step = [&error](const std::string& what, auto&& act) {
        try {
            act();
            return true;
        } catch (const boost::system::system_error& fault) {
            error = what + ": " + fault.code().message();
            return false;
        }
    };
    SSL_CTX_set_options(native, SSL_OP_NO_COMPRESSION | SSL_OP_NO_RENEGOTIATION);
    if (tls.prefer_server_cipher_suites) {
        SSL_CTX_set_options(native, SSL_OP_CIPHER_SERVER_PREFERENCE);
    }
    if (SSL_CTX_set_min_proto_version(native, version_number(tls.min_version)) != 1 ||
        SSL_CTX_set_max_proto_version(native, version_number(tls.max_version)) != 1) {
        error = "this OpenSSL cannot use min_version and max_version as given";
        return nullptr;
    }
    // Each PEM as text, read here so that a file that is not there is named
    // as such.
    const auto pem_text = [&file, &error](const pem_source& source, const char* key,
                                          std::string& text) {
        if (source.file.empty()) {
            text = source.text;
            return true;
        }
        std::string why;
        text = read_whole(name_beside(file, source.file), why);
        if (!why.empty()) {
            error = "cannot read " + std::string(key) + " " + name_beside(file, source.file);
            return false;
        }
        return true;
    };
    std::string certificate;
    std::string key;
    std::string authorities;
    if (!pem_text(tls.cert, "cert_file", certificate) || !pem_text(tls.key, "key_file", key) ||
        !pem_text(tls.client_ca, "client_ca_file", authorities)) {
        return nullptr;
    }
    // The key first: loaded after it, a certificate of another key leaves
    // the context without one, which the check below names plainly.
    const bool certificate_loaded =
        step("cannot use the key",
             [&] { context->use_private_key(asio::buffer(key), asio::ssl::context::pem); }) &&
        step("cannot use the certificate",
             [&] { context->use_certificate_chain(asio::buffer(certificate)); });
    if (!certificate_loaded) {
        return nullptr;
    }
    if (SSL_CTX_check_private_key(native) != 1) {
        error = "the key does not belong to the certificate";
        return nullptr;
    }
    if (tls.client_ca.given() && !step("cannot use the client CA", [&] {
            context->add_certificate_authority(asio::buffer(authorities));
        })) {
        return nullptr;
    }
    int mode = SSL_VERIFY_NONE;
    switch (tls.auth) {
        case client_auth::none:
            break;
        case client_auth::request:
        case client_auth::verify_if_given:
            mode = SSL_VERIFY_PEER;
            break;
        case client_auth::require_any:
        case client_auth::require_and_verify:
            mode = SSL_VERIFY_PEER | SSL_VERIFY_FAIL_IF_NO_PEER_CERT;
            break;
    }
    // Asked for, or required, but not checked: any certificate passes.
    const bool checks =
        tls.auth == client_auth::verify_if_given || tls.auth == client_auth::require_and_verify;
    SSL_CTX_set_verify(native, mode, checks ? nullptr : accept_any_certificate);
    // Resumed sessions keep their client's verification only within one context.
    static const unsigned char session_context[] = "status-query-exporter";
    SSL_CTX_set_session_id_context(native, session_context, sizeof session_context - 1);
    std::string unknown;
    const std::string suites = openssl_cipher_list(native, tls.cipher_suites, unknown);
    if (suites.empty() || SSL_CTX_set_cipher_list(native, suites.c_str()) != 1) {
        error = "cipher_suites names a suite this OpenSSL does not have: " + unknown;
        return nullptr;
    }
    if (!tls.curve_preferences.empty()) {
        std::string groups;
        for (const std::string& curve : tls.curve_preferences) {
            const std::string name = group_name(curve);
            if (name.empty()) {
                error = "curve_preferences names a curve it cannot use: " + curve;
                return nullptr;
            }
            groups += (groups.empty() ? "" : ":") + name;
        }
        if (SSL_CTX_set1_groups_list(native, groups.c_str()) != 1) {
            error = "this OpenSSL cannot use the curve_preferences";
            return nullptr;
        }
    }
    SSL_CTX_set_alpn_select_cb(native, choose_http1, nullptr);
    return context;
}

std::string shown_name(const GENERAL_NAME* name) {
    switch (name->type) {
        case GEN_DNS:
        case GEN_EMAIL:
        case GEN_URI: {
            const ASN1_IA5STRING* text = name->d.ia5;
            return std::string(reinterpret_cast<const char*>(ASN1_STRING_get0_data(text)),
                               static_cast<std::size_t>(ASN1_STRING_length(text)));
        }
        case GEN_IPADD: {
            const ASN1_OCTET_STRING* bytes = name->d.iPAddress;
            const unsigned char* data = ASN1_STRING_get0_data(bytes);
            if (ASN1_STRING_length(bytes) == 4) {
                return asio::ip::address_v4({data[0], data[1], data[2], data[3]}).to_string();
            }
            if (ASN1_STRING_length(bytes) == 16) {
                asio::ip::address_v6::bytes_type v6;
                std::copy(data, data + 16, v6.begin());
                return asio::ip::address_v6(v6).to_string();
            }
            return {};
        }
        default:
            return {};
    }
}

}  // namespace

bool peer_has_allowed_name(SSL* connection, const std::vector<std::string>& allowed) {
    X509* peer = SSL_get1_peer_certificate(connection);
    if (peer == nullptr) {
        return false;
    }
    auto* names =
        static_cast<GENERAL_NAMES*>(X509_get_ext_d2i(peer, NID_subject_alt_name, nullptr, nullptr));
    bool found = false;
    for (int i = 0; names != nullptr && i < sk_GENERAL_NAME_num(names) && !found; ++i) {
        const std::string name = shown_name(sk_GENERAL_NAME_value(names, i));
        found = !name.empty() && std::find(allowed.begin(), allowed.end(), name) != allowed.end();
    }
    GENERAL_NAMES_free(names);
    X509_free(peer);
    return found;
}

std::shared_ptr<const web_settings> load_web_settings(const std::string& file, std::string& error) {
    const std::string text = read_whole(file, error);
    if (!error.empty()) {
        return nullptr;
    }
    auto settings = std::make_shared<web_settings>();
    if (!read_web_config(text, settings->config, error)) {
        error = file + ": " + error;
        return nullptr;
    }
    if (settings->config.tls_enabled) {
        settings->tls = tls_context(file, settings->config.tls, error);
        if (!settings->tls) {
            error = file + ": " + error;
            return nullptr;
        }
    }
    return settings;
}

web_settings_source::web_settings_source(std::string file)
    : watched_file(std::make_shared<const web_settings>()), file_(std::move(file)) {}

std::vector<file_stamp> web_settings_source::stamps_of(const web_settings& settings) const {
    std::vector<file_stamp> stamps{stamp_of(file_)};
    const tls_config& tls = settings.config.tls;
    for (const pem_source* source : {&tls.cert, &tls.key, &tls.client_ca}) {
        if (!source->file.empty()) {
            stamps.push_back(stamp_of(name_beside(file_, source->file)));
        }
    }
    return stamps;
}

bool web_settings_source::load(std::string& error) {
    if (file_.empty()) {
        return true;
    }
    return reload(error);
}

bool web_settings_source::reload(std::string& error) {
    if (file_.empty()) {
        return true;
    }
    error.clear();
    std::shared_ptr<const web_settings> fresh = load_web_settings(file_, error);
    const bool ok = fresh != nullptr;
    const std::lock_guard<std::mutex> held(mutex_);
    record(std::move(fresh));
    // What was read is watched even when it failed, so that a broken file
    // is not read again every time until it changes.
    stamps_ = stamps_of(*current_);
    return ok;
}

bool web_settings_source::changed() const {
    if (file_.empty()) {
        return false;
    }
    const std::lock_guard<std::mutex> held(mutex_);
    return stamps_of(*current_) != stamps_;
}
