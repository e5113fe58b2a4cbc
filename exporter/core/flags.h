// The exporter's command line, in Prometheus's style: --name=value or
// --name value, --help and --version. Each flag is one row of one list, which
// makes the options, their defaults, the range checks and the help text.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "exporter/core/allow_list.h"
#include "exporter/core/log_line.h"

// Not in Prometheus's list of default port allocations, whose exporters took
// 9100-9999 and then 10000-10063 by late 2026; 5121 is the servers' own.
inline constexpr std::uint16_t default_listen_port = 10121;

struct listen_address {
    std::string host;  // empty: every address, IPv6 and IPv4
    std::uint16_t port = default_listen_port;
};

// Reads :PORT, HOST:PORT, IPV4:PORT or [IPV6]:PORT. Port 0 takes a free port,
// which the exporter prints when it starts.
bool read_listen_address(std::string_view text, listen_address& address, std::string& error);

struct flag_row;

// How each kind of flag value is read, kept and shown in the help text.
// read() checks the row's range and says what is wrong in one line; shown()
// names a default; finish() fills in what an unset repeatable flag means.
// A kind without a value (a switch) reads "true" for the flag alone.
struct count_flag {
    static constexpr bool takes_value = true;
    using value = unsigned;
    static bool read(std::string_view text, value& kept, const flag_row& row, std::string& error);
    static std::string shown(value fallback);
    static void finish(value&) {}
};

// --runtime.threads: 0 stands for the machine's cores, up to a few.
struct thread_count_flag : count_flag {
    static constexpr unsigned most_by_default = 4;
    static std::string shown(value fallback);
};

// --probe.max-in-flight: 0 stands for what the open-file limit leaves once
// the connections have their share.
struct in_flight_flag : count_flag {
    static std::string shown(value fallback);
};

// Repeatable; none given is every address on the default port.
struct listen_flag {
    static constexpr bool takes_value = true;
    using value = std::vector<listen_address>;
    static bool read(std::string_view text, value& kept, const flag_row& row, std::string& error);
    static std::string shown(const value& fallback);
    static void finish(value& kept);
};

// Repeatable; the entries add up. None given allows every target.
struct allow_flag {
    static constexpr bool takes_value = true;
    using value = allow_list;
    static bool read(std::string_view text, value& kept, const flag_row& row, std::string& error);
    static std::string shown(const value& fallback);
    static void finish(value&) {}
};

// One of the names the log's level or format takes.
struct log_level_flag {
    static constexpr bool takes_value = true;
    using value = log_level;
    static bool read(std::string_view text, value& kept, const flag_row& row, std::string& error);
    static std::string shown(value fallback);
    static void finish(value&) {}
};

struct log_format_flag {
    static constexpr bool takes_value = true;
    using value = log_format;
    static bool read(std::string_view text, value& kept, const flag_row& row, std::string& error);
    static std::string shown(value fallback);
    static void finish(value&) {}
};

// A length of time, kept in seconds: plain seconds ("15", "0.5"), as these
// flags first took them, or a duration as Go writes one ("15s", "1m30s",
// "500ms"), as Prometheus's exporters take them. Shown as Go writes it.
struct duration_flag {
    static constexpr bool takes_value = true;
    using value = double;
    static bool read(std::string_view text, value& kept, const flag_row& row, std::string& error);
    static std::string shown(value fallback);
    static void finish(value&) {}
};

// A file's path, as given; none by default.
struct path_flag {
    static constexpr bool takes_value = true;
    using value = std::string;
    static bool read(std::string_view text, value& kept, const flag_row& row, std::string& error);
    static std::string shown(const value& fallback);
    static void finish(value&) {}
};

// On or off: --name (or --name=true) turns it on, --no-name (or
// --name=false) off.
struct switch_flag {
    static constexpr bool takes_value = false;
    using value = bool;
    static bool read(std::string_view text, value& kept, const flag_row& row, std::string& error);
    static std::string shown(value fallback);
    static void finish(value&) {}
};

// --web.external-url: where the exporter is reached from outside, behind a
// reverse proxy. Only http and https, with a host and no user, password,
// query or fragment, since the pages show it.
struct external_url {
    std::string origin;  // "https://monitoring.example.org:8443"; empty: not given
    std::string path;    // "/status-query", no slash at the end; "" for the root
};

struct external_url_flag {
    static constexpr bool takes_value = true;
    using value = external_url;
    static bool read(std::string_view text, value& kept, const flag_row& row, std::string& error);
    static std::string shown(const value& fallback);
    static void finish(value&) {}
};

// --web.route-prefix: the path the pages are served under, kept without
// the slash at its end ("" for the root). None given: the external URL's.
struct route_prefix_flag {
    static constexpr bool takes_value = true;
    using value = std::optional<std::string>;
    static bool read(std::string_view text, value& kept, const flag_row& row, std::string& error);
    static std::string shown(const value& fallback);
    static void finish(value&) {}
};

// X(member, name, kind, placeholder, default, low, high, help): one row a
// flag. `low` and `high` bound a number (a duration in seconds); `help` is
// one sentence without the default, which the help text adds from `default`.
#define STATUS_QUERY_EXPORTER_FLAGS(X)                                                         \
    X(listen, "--web.listen-address", listen_flag, "ADDR:PORT", {}, 0, 0,                      \
      "where to serve HTTP; may be given more than once")                                      \
    X(timeout_offset_seconds, "--probe.timeout-offset", duration_flag, "DURATION", 0.5, 0, 10, \
      "taken off the scrape's timeout")                                                        \
    X(max_in_flight, "--probe.max-in-flight", in_flight_flag, "N", 0, 1, 1000000,              \
      "probes at once, each a socket; above it, 503")                                          \
    X(max_connections, "--web.max-connections", count_flag, "N", 8192, 1, 1000000,             \
      "connections served at once; above it the one waiting longest for a request is "         \
      "closed, or the newcomer gets 503")                                                      \
    X(header_timeout_seconds, "--web.header-timeout", duration_flag, "DURATION", 15, 0.1, 300, \
      "a request's header must come within this of the connection or of its first byte")       \
    X(allowed, "--probe.allow", allow_flag, "LIST", {}, 0, 0,                                  \
      "only these targets: addresses, ranges ADDR/BITS, host names, *.DOMAIN; "                \
      "comma-separated, may be given more than once")                                          \
    X(lookup_threads, "--lookup.threads", count_flag, "N", 16, 1, 256,                         \
      "Windows: name lookups at once")                                                         \
    X(threads, "--runtime.threads", thread_count_flag, "N", 0, 1, 64,                          \
      "threads serving HTTP and probes")                                                       \
    X(web_config_file, "--web.config.file", path_flag, "FILE", {}, 0, 0,                       \
      "TLS and basic authentication, in the web configuration format of Prometheus's "         \
      "exporters; read again on SIGHUP and when it changes")                                   \
    X(systemd_socket, "--web.systemd-socket", switch_flag, "", false, 0, 0,                    \
      "serve the sockets systemd passes (socket activation), not --web.listen-address")        \
    X(external_url, "--web.external-url", external_url_flag, "URL", {}, 0, 0,                  \
      "the http or https URL the exporter is reached at from outside, through a reverse "      \
      "proxy; the pages' links start with its path")                                           \
    X(route_prefix, "--web.route-prefix", route_prefix_flag, "PATH", {}, 0, 0,                 \
      "the path every page is served under; a request for / is redirected there")              \
    X(config_check, "--config.check", switch_flag, "", false, 0, 0,                            \
      "read the web configuration and the servers file the other flags name, say what is "     \
      "wrong and exit: 1 when something is, 0 when not; nothing is served")                    \
    X(log_level, "--log.level", log_level_flag, "LEVEL", log_level::info, 0, 0,                \
      "the least level logged: debug, info, warn or error")                                    \
    X(log_format, "--log.format", log_format_flag, "FORMAT", log_format::logfmt, 0, 0,         \
      "logfmt or json, one record a line on standard error")                                   \
    X(servers_file, "--servers.file", path_flag, "FILE", {}, 0, 0,                             \
      "the servers to watch, in Prometheus's file service discovery format (YAML or JSON); "   \
      "served on /sd and /, read again on SIGHUP and when it changes")                         \
    X(probe_cache_seconds, "--probe.cache", duration_flag, "DURATION", 0, 0, 3600,             \
      "answer from a result of the same server whose query left less than this ago, "          \
      "sending nothing; 0 is off")                                                             \
    X(cache_results, "--probe.cache.max-results", count_flag, "N", 250000, 1, 100000000,       \
      "results kept for --probe.cache at most; the oldest go first")                           \
    X(probe_retries, "--probe.retries", count_flag, "N", 0, 0, 9,                              \
      "queries sent again, evenly within the probe's limit, while no reply has come")

struct exporter_options {
#define STATUS_QUERY_EXPORTER_OPTION(member, name, kind, placeholder, fallback, low, high, help) \
    kind::value member = fallback;
    STATUS_QUERY_EXPORTER_FLAGS(STATUS_QUERY_EXPORTER_OPTION)
#undef STATUS_QUERY_EXPORTER_OPTION
};

struct flag_row {
    std::string_view name;
    std::string_view placeholder;
    std::string_view help;
    double low;
    double high;
    bool takes_value;
    bool (*apply)(std::string_view text, exporter_options& options, const flag_row& row,
                  std::string& error);
    // The value `options` hold for this flag, as the help text shows a default.
    std::string (*shown)(const exporter_options& options);
    void (*finish)(exporter_options& options);
};

// Every flag that takes a value, in the order of the help text.
extern const flag_row flag_rows[];
extern const std::size_t flag_row_count;

// --probe.max-in-flight when it is not given: the open-file limit less what
// the connections and the process's own files need, a quarter of the limit
// at least, and at most the default's own ceiling (on Windows, which sets
// no such limit, `no_limit_in_flight_default`).
inline constexpr std::uint64_t most_in_flight_by_default = 65536;
inline constexpr std::uint64_t no_limit_in_flight_default = 4096;
std::uint64_t default_in_flight(std::uint64_t open_file_limit, std::uint64_t other_needs);

// The threads to run: --runtime.threads, or the cores up to a few.
unsigned runtime_threads(const exporter_options& options, unsigned cores);

// The path the pages are served under, "" for the root: --web.route-prefix,
// else the path of --web.external-url.
std::string_view route_prefix(const exporter_options& options);

// The path the pages' links start with: the external URL's when given,
// since the browser that follows them asks the proxy; else the route prefix.
std::string_view link_prefix(const exporter_options& options);

// The exporter's own URL, for a page to name it: the external URL, or the
// link prefix alone (a path on whatever host the client came to).
std::string own_url(const exporter_options& options);

enum class command_kind { run, help, version, refused };

struct command_line {
    command_kind kind = command_kind::refused;
    exporter_options options;
    std::string error;  // for `refused`: one line
};

command_line read_command_line(int argc, const char* const* argv);

// The text --help prints.
std::string exporter_help_text();
