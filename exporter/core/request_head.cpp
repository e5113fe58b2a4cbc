// The fields of a parsed header, as views of its own text.
#include "exporter/core/request_head.h"

request_head head_of(const boost::beast::http::request_header<>& header, bool has_body) {
    namespace http = boost::beast::http;
    const auto view = [](boost::beast::string_view text) {
        return std::string_view(text.data(), text.size());
    };
    request_head head;
    head.method = view(header.method_string());
    head.target = view(header.target());
    head.version = header.version();
    head.host_fields = header.count(http::field::host);
    for (auto [at, end] = header.equal_range(http::field::transfer_encoding); at != end; ++at) {
        head.transfer_encoding.push_back(view(at->value()));
    }
    for (auto [at, end] = header.equal_range(http::field::expect); at != end; ++at) {
        head.expect.push_back(view(at->value()));
    }
    const auto timeout = header.find("X-Prometheus-Scrape-Timeout-Seconds");
    if (timeout != header.end()) {
        head.scrape_timeout = view(timeout->value());
    }
    const auto authorization = header.find(http::field::authorization);
    if (authorization != header.end()) {
        head.authorization = view(authorization->value());
    }
    head.has_body = has_body;
    return head;
}
