// Reading the exporter's flags, each checked for its range before the
// exporter opens anything.
#include "exporter/flags.h"

#include <algorithm>
#include <charconv>
#include <iterator>
#include <optional>

#include "exporter/address_text.h"
#include "exporter/text_reading.h"

const char* const exporter_help_text =
    "Usage: status-query-exporter [flags]\n"
    "\n"
    "Serves Prometheus: GET /probe?target=HOST[:PORT] sends one status query to the\n"
    "server (port 5121 when left out) and answers with probe_success,\n"
    "probe_duration_seconds, status_query_users, status_query_max_users and, on\n"
    "failure, status_query_failure{reason=\"...\"}. GET /metrics gives the exporter's\n"
    "own metrics.\n"
    "\n"
    "Flags (--name=value or --name value):\n"
    "  --web.listen-address=ADDR:PORT  where to serve HTTP; may be given more than\n"
    "                                  once (default :10121, every address)\n"
    "  --probe.timeout-offset=SECONDS  taken off the scrape's timeout (default 0.5)\n"
    "  --probe.max-in-flight=N         probes at once; above it, 503 (default 4096)\n"
    "  --probe.allow=LIST              only these targets: addresses, ranges\n"
    "                                  ADDR/BITS, host names, *.DOMAIN; comma-\n"
    "                                  separated, may be given more than once\n"
    "                                  (default: every target)\n"
    "  --lookup.threads=N              name lookups at once (default 16)\n"
    "  --runtime.threads=N             threads serving HTTP and probes (default:\n"
    "                                  the cores, at most 4)\n"
    "  -h, --help                      this text\n"
    "  --version                       the version\n"
    "\n"
    "A probe takes at most the scrape's X-Prometheus-Scrape-Timeout-Seconds less\n"
    "the offset, and never more than 10 seconds, the name lookup included.\n";

namespace {

bool read_count(std::string_view text, unsigned low, unsigned high, unsigned& value) {
    unsigned read = 0;
    const auto [end, fault] = std::from_chars(text.data(), text.data() + text.size(), read);
    if (text.empty() || fault != std::errc() || end != text.data() + text.size() || read < low ||
        read > high) {
        return false;
    }
    value = read;
    return true;
}

// The flags that take a value, each with what it does to the options.
struct flag {
    std::string_view name;
    bool (*apply)(std::string_view value, exporter_options& options, std::string& error);
};

bool apply_listen(std::string_view value, exporter_options& options, std::string& error) {
    listen_address address;
    if (!read_listen_address(value, address, error)) {
        return false;
    }
    options.listen.push_back(std::move(address));
    return true;
}

bool apply_offset(std::string_view value, exporter_options& options, std::string& error) {
    const std::optional<double> seconds = read_decimal_seconds(value);
    if (!seconds || *seconds < 0 || *seconds > 10) {
        error = "--probe.timeout-offset takes seconds from 0 to 10";
        return false;
    }
    options.timeout_offset_seconds = *seconds;
    return true;
}

bool apply_max_in_flight(std::string_view value, exporter_options& options, std::string& error) {
    if (!read_count(value, 1, 1000000, options.max_in_flight)) {
        error = "--probe.max-in-flight takes a number from 1 to 1000000";
        return false;
    }
    return true;
}

bool apply_allow(std::string_view value, exporter_options& options, std::string& error) {
    if (!options.allowed.add(value, error)) {
        error = "--probe.allow: " + error;
        return false;
    }
    return true;
}

bool apply_lookup_threads(std::string_view value, exporter_options& options, std::string& error) {
    if (!read_count(value, 1, 256, options.lookup_threads)) {
        error = "--lookup.threads takes a number from 1 to 256";
        return false;
    }
    return true;
}

bool apply_threads(std::string_view value, exporter_options& options, std::string& error) {
    if (!read_count(value, 1, 64, options.threads)) {
        error = "--runtime.threads takes a number from 1 to 64";
        return false;
    }
    return true;
}

constexpr flag flags[] = {
    {"--web.listen-address", apply_listen},         {"--probe.timeout-offset", apply_offset},
    {"--probe.max-in-flight", apply_max_in_flight}, {"--probe.allow", apply_allow},
    {"--lookup.threads", apply_lookup_threads},     {"--runtime.threads", apply_threads},
};

}  // namespace

bool read_listen_address(std::string_view text, listen_address& address, std::string& error) {
    const std::size_t colon = text.rfind(':');
    if (colon == std::string_view::npos) {
        error = "--web.listen-address takes ADDR:PORT or :PORT, not " + std::string(text);
        return false;
    }
    std::string_view host = text.substr(0, colon);
    const std::string_view port = text.substr(colon + 1);
    unsigned number = 0;
    if (!read_count(port, 0, 65535, number)) {
        error = "--web.listen-address: the port of " + std::string(text) +
                " is not a number from 0 to 65535";
        return false;
    }
    if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
        host = host.substr(1, host.size() - 2);
        if (!is_ipv6_text(host)) {
            error = "--web.listen-address: no IPv6 address in the brackets of " + std::string(text);
            return false;
        }
    } else if (host.find_first_of("[]:") != std::string_view::npos) {
        error = "--web.listen-address: an IPv6 address goes in brackets: [ADDRESS]:PORT";
        return false;
    }
    address.host.assign(host);
    address.port = static_cast<std::uint16_t>(number);
    return true;
}

command_line read_command_line(int argc, const char* const* argv) {
    command_line line;
    for (int i = 1; i < argc; ++i) {
        const std::string_view word = argv[i];
        if (word == "--help" || word == "-h") {
            line.kind = command_kind::help;
            return line;
        }
        if (word == "--version") {
            line.kind = command_kind::version;
            return line;
        }
        const std::size_t equals = word.find('=');
        const std::string_view name = word.substr(0, equals);
        const flag* found = std::find_if(std::begin(flags), std::end(flags),
                                         [name](const flag& f) { return f.name == name; });
        if (found == std::end(flags)) {
            line.error = "unknown flag or argument: " + std::string(name);
            return line;
        }
        std::string_view value;
        if (equals != std::string_view::npos) {
            value = word.substr(equals + 1);
        } else if (i + 1 < argc) {
            value = argv[++i];
        } else {
            line.error = std::string(name) + " needs a value";
            return line;
        }
        if (!found->apply(value, line.options, line.error)) {
            return line;
        }
    }
    if (line.options.listen.empty()) {
        line.options.listen.push_back(listen_address{});
    }
    line.kind = command_kind::run;
    return line;
}
