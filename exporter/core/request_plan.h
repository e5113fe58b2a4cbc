// The request plan: from an HTTP request's line and the header fields that
// matter to what the exporter does with it, decided with no I/O, so that
// every refusal is made before anything is sent: with an allow-list, no
// name is looked up that the list does not hold.
#pragma once

#include <chrono>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "exporter/core/allow_list.h"
#include "exporter/core/basic_auth.h"
#include "exporter/core/flags.h"
#include "exporter/core/target.h"
#include "status/status_protocol.h"

// The tool's own wait, and the most a probe may take.
inline constexpr std::chrono::milliseconds max_probe_limit{reply_wait_ms};

// What a request may bring. A scrape's request line and headers are far
// smaller, and GET has no body, so more is a client to turn away before it
// costs memory.
inline constexpr std::size_t max_request_header_bytes = 8192;
inline constexpr std::size_t max_request_body_bytes = 4096;

// The methods the pages answer, as a 405 lists them: every page GET and
// HEAD, but /-/reload, which changes something, POST and PUT.
inline constexpr const char* served_methods = "GET, HEAD";
inline constexpr const char* reload_methods = "POST, PUT";

// What the plan reads of a request: its line and the fields that decide
// what it gets. A field given several times has each value in turn.
struct request_head {
    std::string_view method;
    std::string_view target;
    unsigned version = 11;  // 10 for HTTP/1.0, 11 for HTTP/1.1
    std::size_t host_fields = 1;
    std::vector<std::string_view> transfer_encoding;
    std::vector<std::string_view> expect;
    std::optional<std::string_view> scrape_timeout;  // X-Prometheus-Scrape-Timeout-Seconds
    std::optional<std::string_view> authorization;
    bool has_body = false;  // Content-Length above 0, or chunked
};

enum class page_kind { index, metrics, probe, sd, healthy, ready, reload, redirect, refused };

struct request_plan {
    page_kind kind = page_kind::refused;
    unsigned status = 200;  // for a refusal: 400, 403, 404, 405, 417 or 501; 302 for a redirect
    std::string reason;     // for a refusal: one line, no line feed
    std::string location;   // for a redirect: the index's path, under the route prefix
    probe_target target;
    std::chrono::milliseconds limit{};
    bool head = false;   // HEAD: the answer GET would get, without its body
    bool debug = false;  // a probe's page is its log, then its metrics (debug=true)
    std::string allow;   // for a 405: the methods the page takes
    // The Authorization field's credentials, when it has readable ones.
    std::optional<basic_credentials> credentials;
    // Answer, then close the connection without reading what the request
    // may still send: a body that cannot be framed, or one the client waits
    // to be asked for (Expect: 100-continue) and that the answer needs not.
    bool close = false;
};

// The probe's limit: the scrape's timeout less the offset (half the timeout
// when the offset would leave nothing), at most ten seconds; ten seconds
// when the scrape sent no timeout.
std::chrono::milliseconds probe_limit(std::optional<double> scrape_timeout_seconds,
                                      double offset_seconds);

// Decodes %XX escapes and '+' (a space, in a query). Returns false for a '%'
// not followed by two hexadecimal digits.
bool decode_query_text(std::string_view text, std::string& decoded);

// Whether the allow-list lets `target` be probed, decided before any
// lookup: an address when a range holds it, a name when the list holds it
// (whatever it resolves to). A name the list does not hold is never looked
// up, so the exporter resolves no name for whoever asks.
bool allows_target(const probe_target& target, const allow_list& allowed);

// The plan for `head`. `options` gives the offset and the allow-list.
request_plan plan_request(const request_head& head, const exporter_options& options);
