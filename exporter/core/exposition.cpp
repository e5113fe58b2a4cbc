// The exposition writer and the probe and exporter pages.
#include "exporter/core/exposition.h"

#include <charconv>
#include <cmath>

std::string escaped_label_value(std::string_view value) {
    std::string escaped;
    escaped.reserve(value.size());
    for (const char c : value) {
        switch (c) {
            case '\\':
                escaped += "\\\\";
                break;
            case '"':
                escaped += "\\\"";
                break;
            case '\n':
                escaped += "\\n";
                break;
            default:
                escaped += c;
        }
    }
    return escaped;
}

std::string escaped_help(std::string_view help) {
    std::string escaped;
    escaped.reserve(help.size());
    for (const char c : help) {
        if (c == '\\') {
            escaped += "\\\\";
        } else if (c == '\n') {
            escaped += "\\n";
        } else {
            escaped += c;
        }
    }
    return escaped;
}

std::string formatted_value(double value) {
    if (std::isnan(value)) {
        return "NaN";
    }
    if (std::isinf(value)) {
        return value > 0 ? "+Inf" : "-Inf";
    }
    char digits[32];
    const auto written = std::to_chars(digits, digits + sizeof digits, value);
    return std::string(digits, written.ptr);
}

family_lines::family_lines(std::string_view name, std::string_view type, std::string_view help)
    : name_(name) {
    text_.append("# HELP ").append(name).append(" ").append(escaped_help(help)).append("\n");
    text_.append("# TYPE ").append(name).append(" ").append(type).append("\n");
}

void exposition_writer::family(std::string_view name, std::string_view type,
                               std::string_view help) {
    text_ += family_lines(name, type, help).text();
}

void exposition_writer::open_sample(std::string_view name,
                                    std::initializer_list<metric_label> labels) {
    text_.append(name);
    if (labels.size() != 0) {
        char separator = '{';
        for (const metric_label& label : labels) {
            text_ += separator;
            text_.append(label.name).append("=\"").append(escaped_label_value(label.value));
            text_ += '"';
            separator = ',';
        }
        text_ += '}';
    }
    text_ += ' ';
}

void exposition_writer::sample(std::string_view name, std::initializer_list<metric_label> labels,
                               double value) {
    open_sample(name, labels);
    text_.append(formatted_value(value)).append("\n");
}

void exposition_writer::sample(std::string_view name, std::initializer_list<metric_label> labels,
                               std::uint64_t value) {
    open_sample(name, labels);
    text_.append(std::to_string(value)).append("\n");
}

std::string probe_page(const probe_report& report) {
    static const family_lines success(
        "probe_success", "gauge", "Whether the server answered with both counts (1) or not (0).");
    static const family_lines duration("probe_duration_seconds", "gauge",
                                       "How long the probe took, the name lookup included.");
    static const family_lines lookup(
        "probe_dns_lookup_time_seconds", "gauge",
        "How long the name lookup took, inside probe_duration_seconds.");
    static const family_lines age(
        "status_query_result_age_seconds", "gauge",
        "How long ago the query this answer comes from left: 0 for a probe made for this "
        "request, the age of a result shared with another request or kept for --probe.cache.");
    static const family_lines datagrams(
        "status_query_datagrams_sent", "gauge",
        "The query datagrams the probe behind this answer sent: 1, more with --probe.retries "
        "while no reply came, 0 when none could go.");
    static const family_lines users("status_query_users", "gauge", "The server's user count.");
    static const family_lines max_users("status_query_max_users", "gauge",
                                        "The server's max user count.");
    static const family_lines failure(
        "status_query_failure", "gauge",
        "Why the probe failed, by the name of its outcome; always 1.");
    const status_outcome outcome = report.status.outcome;
    const bool complete = outcome == status_outcome::complete;
    // The user count is byte 10; a reply that stops after it has given it.
    const bool users_read = complete || outcome == status_outcome::no_max_user_count;
    exposition_writer page;
    page.reserve(1024);
    page.single(success, std::uint64_t{complete ? 1u : 0u});
    page.single(duration, report.duration_seconds);
    if (report.lookup_seconds) {
        page.single(lookup, *report.lookup_seconds);
    }
    page.single(age, report.age_seconds);
    page.single(datagrams, std::uint64_t{report.datagrams});
    if (users_read) {
        page.single(users, std::uint64_t{report.status.users});
    }
    if (complete) {
        page.single(max_users, std::uint64_t{report.status.max_users});
    } else {
        page.family(failure);
        page.sample(failure.name(), {{"reason", outcome_label(outcome)}}, std::uint64_t{1});
    }
    return page.take();
}

std::string debug_page(const std::vector<std::string>& log, const std::string& probe) {
    std::string page = "Logs for the probe:\n";
    for (const std::string& line : log) {
        page += line;
        page += '\n';
    }
    page += "\nMetrics that would have been returned:\n";
    page += probe;
    return page;
}

std::string exporter_page(const exporter_state& state, std::string_view version,
                          std::string_view boost_version) {
    exposition_writer page;
    if (state.process) {
        const process_state& p = *state.process;
        page.single("process_cpu_seconds_total", "counter",
                    "Total user and system CPU time spent in seconds.", p.cpu_seconds);
        page.single("process_open_fds", "gauge", "Number of open file descriptors.", p.open_fds);
        if (p.max_fds) {
            page.single("process_max_fds", "gauge", "Maximum number of open file descriptors.",
                        *p.max_fds);
        }
        page.single("process_resident_memory_bytes", "gauge", "Resident memory size in bytes.",
                    p.resident_bytes);
        page.single("process_virtual_memory_bytes", "gauge", "Virtual memory size in bytes.",
                    p.virtual_bytes);
        page.single("process_start_time_seconds", "gauge",
                    "Start time of the process since unix epoch in seconds.", p.start_time_seconds);
    }
    if (!state.configs.empty()) {
        page.family("status_query_exporter_config_last_reload_successful", "gauge",
                    "Whether the last reading of a file the exporter reads again succeeded "
                    "(1) or kept the settings before it (0).");
        for (const config_state& config : state.configs) {
            page.sample("status_query_exporter_config_last_reload_successful",
                        {{"config", config.name}}, std::uint64_t{config.last_ok ? 1u : 0u});
        }
        page.family("status_query_exporter_config_last_reload_success_timestamp_seconds", "gauge",
                    "When a file the exporter reads again was last read well.");
        for (const config_state& config : state.configs) {
            page.sample("status_query_exporter_config_last_reload_success_timestamp_seconds",
                        {{"config", config.name}}, config.last_success_seconds);
        }
    }
    page.family("status_query_exporter_build_info", "gauge",
                "The exporter's version and the Boost it was built with; always 1.");
    page.sample("status_query_exporter_build_info",
                {{"version", version}, {"boost", boost_version}}, std::uint64_t{1});
    page.family("status_query_exporter_probes_total", "counter",
                "Probes that have ended, by outcome.");
    for (int i = 0; i < status_outcome_count; ++i) {
        const auto outcome = static_cast<status_outcome>(i);
        if (outcome_met_by(outcome, outcome_programs::exporter)) {
            page.sample("status_query_exporter_probes_total", {{"outcome", outcome_label(outcome)}},
                        state.probes[i]);
        }
    }
    page.single("status_query_exporter_probes_in_flight", "gauge", "Probes under way.",
                state.in_flight);
    page.single("status_query_exporter_probes_max_in_flight", "gauge",
                "The probes allowed under way at once; above it a request gets 503.",
                state.max_in_flight);
    page.single("status_query_exporter_probes_cancelled_total", "counter",
                "Probes ended early because their client closed the connection.",
                state.probes_cancelled);
    page.single("status_query_exporter_probes_sent_total", "counter",
                "Probes begun: a query datagram each, or a lookup that went no further.",
                state.probes_sent);
    page.single("status_query_exporter_probes_shared_total", "counter",
                "Probe requests answered by a probe of the same target already under way.",
                state.probes_shared);
    page.single("status_query_exporter_probes_cached_total", "counter",
                "Probe requests answered from a result younger than --probe.cache.",
                state.probes_cached);
    page.single("status_query_exporter_connections", "gauge", "HTTP connections open.",
                state.connections);
    page.single("status_query_exporter_connections_max", "gauge",
                "The connections served at once; above it a connection that waits is closed "
                "for the newcomer, or the newcomer gets 503.",
                state.max_connections);
    page.family("status_query_exporter_connections_closed_for_room_total", "counter",
                "Connections waiting for a request that were closed to make room at the limit.");
    page.sample("status_query_exporter_connections_closed_for_room_total", {},
                state.connections_closed_for_room);
    page.family("status_query_exporter_out_of_descriptors_total", "counter",
                "Sockets the exporter could not make for want of a file descriptor, by what they "
                "were for.");
    page.sample("status_query_exporter_out_of_descriptors_total", {{"wanted_for", "connection"}},
                state.out_of_descriptors_connections);
    page.sample("status_query_exporter_out_of_descriptors_total", {{"wanted_for", "probe"}},
                state.out_of_descriptors_probes);
    page.family("status_query_exporter_http_requests_total", "counter",
                "HTTP requests answered, by status code.");
    for (std::size_t i = 0; i < answered_code_count; ++i) {
        page.sample("status_query_exporter_http_requests_total",
                    {{"code", std::to_string(answered_codes[i])}}, state.answers[i]);
    }
    return page.take();
}
