// The request plan: from an HTTP request's method, URL and scrape timeout to
// what the exporter does with it, decided with no I/O, so that every refusal
// is made before anything is sent; and, once a name is looked up, whether
// its address may be probed.
#pragma once

#include <chrono>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include <utility>  // Boost 1.74's Asio headers use std::exchange without it

#include <boost/asio/ip/address.hpp>

#include "exporter/core/allow_list.h"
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

enum class page_kind { index, metrics, probe, refused };

struct request_plan {
    page_kind kind = page_kind::refused;
    unsigned status = 200;  // for a refusal: 400, 403, 404 or 405
    std::string reason;     // for a refusal: one line, no line feed
    probe_target target;
    std::chrono::milliseconds limit{};
    bool check_address = false;  // the name passes only if its address is in a listed range
};

// The probe's limit: the scrape's timeout less the offset (half the timeout
// when the offset would leave nothing), at most ten seconds; ten seconds
// when the scrape sent no timeout.
std::chrono::milliseconds probe_limit(std::optional<double> scrape_timeout_seconds,
                                      double offset_seconds);

// Decodes %XX escapes and '+' (a space, in a query). Returns false for a '%'
// not followed by two hexadecimal digits.
bool decode_query_text(std::string_view text, std::string& decoded);

// `scrape_timeout` is the X-Prometheus-Scrape-Timeout-Seconds header, when
// the request has one. `options` gives the offset and the allow-list.
request_plan plan_request(std::string_view method, std::string_view url,
                          std::optional<std::string_view> scrape_timeout,
                          const exporter_options& options);

// The plan once a name's lookup gave `address`: unchanged when the address
// may be probed, else a refusal (403) naming it.
request_plan admit_address(request_plan plan, const boost::asio::ip::address& address,
                           const allow_list& allowed);
