// The Prometheus text exposition format 0.0.4: a small writer that escapes
// every label value and help text, and the two pages written with it, the
// report of one probe and the exporter's own metrics.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "status/status_protocol.h"

inline constexpr const char* exposition_content_type = "text/plain; version=0.0.4; charset=utf-8";

// A label value between double quotes: backslash, double quote and line feed
// become \\, \" and \n; every other byte goes as it is.
std::string escaped_label_value(std::string_view value);

// A # HELP text: backslash and line feed become \\ and \n.
std::string escaped_help(std::string_view help);

// A sample value as Prometheus reads it: NaN, +Inf, -Inf, or the shortest
// decimal that reads back as the same double.
std::string formatted_value(double value);

struct metric_label {
    std::string_view name;
    std::string_view value;
};

// A metric family's # HELP and # TYPE lines, escaped and joined once, for
// a page written again for every request.
class family_lines {
  public:
    family_lines(std::string_view name, std::string_view type, std::string_view help);
    std::string_view name() const {
        return name_;
    }
    const std::string& text() const {
        return text_;
    }

  private:
    std::string name_;
    std::string text_;
};

class exposition_writer {
  public:
    // Room for `bytes` before the page grows.
    void reserve(std::size_t bytes) {
        text_.reserve(bytes);
    }
    // The # HELP and # TYPE lines that open a metric family.
    void family(std::string_view name, std::string_view type, std::string_view help);
    void family(const family_lines& lines) {
        text_ += lines.text();
    }
    void sample(std::string_view name, std::initializer_list<metric_label> labels, double value);
    // A family of one sample without labels.
    template <class Value>
    void single(std::string_view name, std::string_view type, std::string_view help, Value value) {
        family(name, type, help);
        sample(name, {}, value);
    }
    void sample(std::string_view name, std::initializer_list<metric_label> labels,
                std::uint64_t value);
    template <class Value>
    void single(const family_lines& lines, Value value) {
        family(lines);
        sample(lines.name(), {}, value);
    }

    std::string take() {
        return std::move(text_);
    }

  private:
    void open_sample(std::string_view name, std::initializer_list<metric_label> labels);
    std::string text_;
};

// How one probe ended, as the probe page reports it.
struct probe_report {
    status_result status;
    double duration_seconds = 0;
    std::optional<double> lookup_seconds;  // a name's lookup, inside the duration
    // Since the query it answers left: 0 for a probe of this request's own.
    double age_seconds = 0;
    unsigned datagrams = 0;  // the queries its probe sent (0: none went)
};

// The page for /probe: probe_success, probe_duration_seconds,
// probe_dns_lookup_time_seconds for a name, status_query_result_age_seconds,
// each count that was read, and on
// failure status_query_failure{reason="..."} 1 with the outcome's label from
// the shared table.
std::string probe_page(const probe_report& report);

// The page for /probe?debug=true: the probe's log, a line each, then the
// page it would have served.
std::string debug_page(const std::vector<std::string>& log, const std::string& probe);

// What the process uses, as Prometheus's client libraries report it.
struct process_state {
    double cpu_seconds = 0;
    std::uint64_t open_fds = 0;
    std::optional<std::uint64_t> max_fds;  // Windows sets no such limit
    std::uint64_t resident_bytes = 0;
    std::uint64_t virtual_bytes = 0;
    double start_time_seconds = 0;  // since the Unix epoch
};

// A file the exporter reads again while it runs, and how its last reading went.
struct config_state {
    std::string_view name;  // "web"
    bool last_ok = true;
    double last_success_seconds = 0;  // since the Unix epoch; 0 before any
};

// The HTTP status codes the exporter answers with, in the order
// exporter_state counts them.
inline constexpr unsigned answered_codes[] = {200, 400, 401, 403, 404, 405, 413,
                                              417, 429, 431, 500, 501, 503};
inline constexpr std::size_t answered_code_count = sizeof answered_codes / sizeof answered_codes[0];

struct exporter_state {
    std::uint64_t probes[status_outcome_count] = {};
    std::uint64_t answers[answered_code_count] = {};
    std::uint64_t in_flight = 0;
    std::uint64_t max_in_flight = 0;
    std::uint64_t probes_cancelled = 0;  // their client went away first
    std::uint64_t probes_sent = 0;       // each a datagram, or a lookup that went no further
    std::uint64_t probes_shared = 0;     // requests that waited for another's probe
    std::uint64_t probes_cached = 0;     // requests answered from a kept result
    std::uint64_t connections = 0;
    std::uint64_t max_connections = 0;
    std::uint64_t connections_closed_for_room = 0;
    // Sockets not made for want of a file descriptor: for connections, for probes.
    std::uint64_t out_of_descriptors_connections = 0;
    std::uint64_t out_of_descriptors_probes = 0;
    std::optional<process_state> process;  // where the system tells
    std::vector<config_state> configs;
};

// The page for /metrics: build information, probes by outcome, probes in
// flight and their limit, probes whose client went away, connections and
// their limit, HTTP answers by status code.
std::string exporter_page(const exporter_state& state, std::string_view version,
                          std::string_view boost_version);
