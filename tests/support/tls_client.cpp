// The HTTPS client on Boost.Asio's SSL stream and Beast.
#include "support/tls_client.h"

#include <openssl/ssl.h>

#include "exporter/core/asio.h"
#include "support/http_exchange.h"

namespace asio = boost::asio;

http_answer https_request(const std::string& host, std::uint16_t port, const std::string& method,
                          const std::string& target, const header_list& headers,
                          const tls_client_options& options) {
    http_answer answer;
    try {
        asio::io_context io;
        asio::ssl::context context(asio::ssl::context::tls_client);
        context.load_verify_file(options.ca_file);
        context.set_verify_mode(asio::ssl::verify_peer);
        if (!options.cert_file.empty()) {
            context.use_certificate_chain_file(options.cert_file);
            context.use_private_key_file(options.key_file, asio::ssl::context::pem);
        }
        if (options.min_version != 0) {
            SSL_CTX_set_min_proto_version(context.native_handle(), options.min_version);
        }
        if (options.max_version != 0) {
            SSL_CTX_set_max_proto_version(context.native_handle(), options.max_version);
        }
        if (!options.ciphers.empty() &&
            SSL_CTX_set_cipher_list(context.native_handle(), options.ciphers.c_str()) != 1) {
            answer.body = "this OpenSSL has no cipher " + options.ciphers;
            return answer;
        }
        asio::ssl::stream<asio::ip::tcp::socket> stream(io, context);
        // The test's certificates are for 127.0.0.1.
        stream.set_verify_callback(asio::ssl::host_name_verification("127.0.0.1"));
        stream.next_layer().connect(asio::ip::tcp::endpoint(asio::ip::make_address(host), port));
        stream.handshake(asio::ssl::stream_base::client);
        answer = exchange_over(stream, host, method, target, headers);
    } catch (const std::exception& fault) {
        answer.body = fault.what();
    }
    return answer;
}
