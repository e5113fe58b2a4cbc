// The command line: every row of the flag list read in both spellings, its
// range refused past each end with its one line, its default read back as
// the help text shows it; the durations' forms, the refusals of each kind,
// the listen address forms, and the external URL and route prefix with the
// paths the pages take from them.
#include <gtest/gtest.h>

#include <algorithm>
#include <charconv>
#include <iterator>
#include <map>
#include <string>
#include <vector>

#include "exporter/core/flags.h"

namespace {

command_line read(std::vector<std::string> words) {
    words.insert(words.begin(), "status-query-exporter");
    std::vector<const char*> argv;
    std::transform(words.begin(), words.end(), std::back_inserter(argv),
                   [](const std::string& word) { return word.c_str(); });
    return read_command_line(static_cast<int>(argv.size()), argv.data());
}

std::vector<const flag_row*> every_row() {
    std::vector<const flag_row*> rows;
    for (std::size_t i = 0; i < flag_row_count; ++i) {
        rows.push_back(&flag_rows[i]);
    }
    return rows;
}

// A row with a range bounds a number, a count or a duration in seconds.
bool bounds_a_number(const flag_row& row) {
    return row.low < row.high;
}

// `value` as a person writes it: no exponent, no trailing zeros.
std::string number_text(double value) {
    char digits[64];
    const auto written =
        std::to_chars(digits, digits + sizeof digits, value, std::chars_format::fixed);
    return std::string(digits, written.ptr);
}

// A value the row takes: its upper bound for a number, else one of its
// placeholder's kind. A new placeholder needs a sample here.
std::string sample_value(const flag_row& row) {
    if (bounds_a_number(row)) {
        return number_text(row.high);
    }
    const std::map<std::string, std::string> samples = {
        {"ADDR:PORT", "127.0.0.1:0"}, {"LIST", "192.0.2.0/24,*.example.org"},
        {"FILE", "settings.yml"},     {"LEVEL", "debug"},
        {"FORMAT", "json"},           {"URL", "https://monitor.example.org/status"},
        {"PATH", "/status"},
    };
    const auto found = samples.find(std::string(row.placeholder));
    return found == samples.end() ? std::string() : found->second;
}

std::string shown(const flag_row& row, const command_line& line) {
    return row.shown(line.options);
}

TEST(FlagRows, EveryFlagReadsInBothSpellings) {
    for (const flag_row* row : every_row()) {
        const std::string name(row->name);
        SCOPED_TRACE(name);
        if (!row->takes_value) {
            // A switch: alone or =true turns it on, --no- or =false off.
            const std::string off = "--no-" + name.substr(2);
            EXPECT_EQ(shown(*row, read({name})), shown(*row, read({name + "=true"})));
            EXPECT_EQ(shown(*row, read({off})), shown(*row, read({name + "=false"})));
            EXPECT_NE(shown(*row, read({name})), shown(*row, read({off})));
            const command_line neither = read({name + "=maybe"});
            EXPECT_EQ(neither.kind, command_kind::refused);
            EXPECT_EQ(neither.error.rfind(name, 0), 0u) << neither.error;
            continue;
        }
        const std::string value = sample_value(*row);
        ASSERT_FALSE(value.empty()) << "no sample value for " << row->placeholder;
        const command_line joined = read({name + "=" + value});
        const command_line split = read({name, value});
        ASSERT_EQ(joined.kind, command_kind::run) << joined.error;
        ASSERT_EQ(split.kind, command_kind::run) << split.error;
        EXPECT_EQ(shown(*row, joined), shown(*row, split));
        // The value reaches this row's reader: an empty one is refused by it.
        const command_line empty_joined = read({name + "="});
        const command_line empty_split = read({name, ""});
        EXPECT_EQ(empty_joined.kind, command_kind::refused);
        EXPECT_EQ(empty_joined.error.rfind(name + " ", 0), 0u) << empty_joined.error;
        EXPECT_EQ(empty_split.error, empty_joined.error);
        EXPECT_EQ(read({name}).error, name + " needs a value");
    }
}

TEST(FlagRows, EveryRangeTakesItsEndsAndRefusesPastThemWithOneLine) {
    for (const flag_row* row : every_row()) {
        if (!bounds_a_number(*row)) {
            continue;
        }
        const std::string name(row->name);
        SCOPED_TRACE(name);
        for (const double end : {row->low, row->high}) {
            const command_line taken = read({name + "=" + number_text(end)});
            EXPECT_EQ(taken.kind, command_kind::run) << taken.error;
        }
        const std::string below = row->low >= 1  ? number_text(row->low - 1)
                                  : row->low > 0 ? number_text(row->low / 2)
                                                 : "-1";
        const std::string message = read({name + "=x"}).error;
        EXPECT_EQ(message.rfind(name + " takes ", 0), 0u) << message;
        EXPECT_EQ(message.find('\n'), std::string::npos) << message;
        for (const std::string& past : {below, number_text(row->high + 1)}) {
            SCOPED_TRACE(past);
            const command_line refused = read({name + "=" + past});
            EXPECT_EQ(refused.kind, command_kind::refused);
            EXPECT_EQ(refused.error, message);
        }
    }
}

TEST(FlagRows, EveryDefaultIsWhatTheHelpTextShows) {
    // The help text with its wrapping undone.
    std::string help;
    for (const char c : exporter_help_text()) {
        if (c != ' ' && c != '\n') {
            help += c;
        } else if (!help.empty() && help.back() != ' ') {
            help += ' ';
        }
    }
    const exporter_options defaults;
    for (const flag_row* row : every_row()) {
        const std::string name(row->name);
        SCOPED_TRACE(name);
        const std::string fallback = row->shown(defaults);
        const std::size_t at = help.find(" " + name + (row->takes_value ? "=" : " "));
        ASSERT_NE(at, std::string::npos) << help;
        EXPECT_EQ(help.find("(default ", at), help.find("(default " + fallback + ")", at)) << help;
        // A default shown as a value reads back to itself; one shown in words
        // ("every target") is no value to give.
        const command_line again = read({name + "=" + fallback});
        if (again.kind == command_kind::run) {
            EXPECT_EQ(shown(*row, again), fallback);
        } else {
            EXPECT_FALSE(fallback[0] >= '0' && fallback[0] <= '9') << again.error;
        }
    }
}

TEST(DurationFlag, ReadsSecondsAndGoDurations) {
    struct Case {
        const char* text;
        double seconds;
    };
    const Case cases[] = {
        {"15", 15},       {"0.5", 0.5}, {"15s", 15},    {"1m30s", 90},      {"500ms", 0.5},
        {"1.5m", 90},     {"0", 0},     {"0s", 0},      {"2m", 120},        {"100ms", 0.1},
        {"1m0.5s", 60.5}, {"300", 300}, {"0.25", 0.25}, {"250000us", 0.25},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        const command_line line = read({std::string("--web.header-timeout=") + c.text,
                                        std::string("--probe.cache=") + c.text});
        if (c.seconds < 0.1) {
            // Below the header's least: the cache alone takes it.
            EXPECT_EQ(line.kind, command_kind::refused);
            const command_line cache = read({std::string("--probe.cache=") + c.text});
            ASSERT_EQ(cache.kind, command_kind::run) << cache.error;
            EXPECT_DOUBLE_EQ(cache.options.probe_cache_seconds, c.seconds);
            continue;
        }
        ASSERT_EQ(line.kind, command_kind::run) << line.error;
        EXPECT_DOUBLE_EQ(line.options.header_timeout_seconds, c.seconds);
        EXPECT_DOUBLE_EQ(line.options.probe_cache_seconds, c.seconds);
    }
    for (const char* refused :
         {"", "s", "15x", "1m30", "-1s", "+1", "inf", "nan", "1e1", " 15", "15 ", "1,5", "m"}) {
        SCOPED_TRACE(refused);
        EXPECT_EQ(read({std::string("--probe.cache=") + refused}).kind, command_kind::refused);
    }
}

TEST(CommandLine, ReadsEveryFlagInBothSpellings) {
    const command_line joined =
        read({"--web.listen-address=127.0.0.1:9999", "--probe.timeout-offset=0.25",
              "--probe.max-in-flight=10", "--probe.allow=192.0.2.0/24", "--lookup.threads=2",
              "--runtime.threads=3", "--web.listen-address=[::1]:0"});
    const command_line split =
        read({"--web.listen-address", "127.0.0.1:9999", "--probe.timeout-offset", "0.25",
              "--probe.max-in-flight", "10", "--probe.allow", "192.0.2.0/24", "--lookup.threads",
              "2", "--runtime.threads", "3", "--web.listen-address", "[::1]:0"});
    for (const command_line* line : {&joined, &split}) {
        ASSERT_EQ(line->kind, command_kind::run) << line->error;
        const exporter_options& o = line->options;
        ASSERT_EQ(o.listen.size(), 2u);
        EXPECT_EQ(o.listen[0].host, "127.0.0.1");
        EXPECT_EQ(o.listen[0].port, 9999);
        EXPECT_EQ(o.listen[1].host, "::1");
        EXPECT_EQ(o.listen[1].port, 0);
        EXPECT_EQ(o.timeout_offset_seconds, 0.25);
        EXPECT_EQ(o.max_in_flight, 10u);
        EXPECT_TRUE(o.allowed.allows_address(boost::asio::ip::make_address("192.0.2.1")));
        EXPECT_EQ(o.lookup_threads, 2u);
        EXPECT_EQ(o.threads, 3u);
    }
}

TEST(CommandLine, DefaultsToEveryAddressOnItsPort) {
    const command_line line = read({});
    ASSERT_EQ(line.kind, command_kind::run);
    ASSERT_EQ(line.options.listen.size(), 1u);
    EXPECT_EQ(line.options.listen[0].host, "");
    EXPECT_EQ(line.options.listen[0].port, 10121);
    EXPECT_EQ(line.options.timeout_offset_seconds, 0.5);
    EXPECT_TRUE(line.options.allowed.allows_every_target());
    EXPECT_EQ(read({"--probe.max-in-flight=5", "--help"}).kind, command_kind::help);
    EXPECT_EQ(read({"-h"}).kind, command_kind::help);
    EXPECT_EQ(read({"--version"}).kind, command_kind::version);
}

TEST(CommandLine, RefusesWithOneLine) {
    struct Case {
        std::vector<std::string> words;
        const char* error;
    };
    const Case cases[] = {
        {{"--nope"}, "unknown flag or argument: --nope"},
        {{"127.0.0.1"}, "unknown flag or argument: 127.0.0.1"},
        {{"--no-probe.cache"}, "unknown flag or argument: --no-probe.cache"},
        {{"--web.listen-address=10121"}, "--web.listen-address takes ADDR:PORT"},
        {{"--web.listen-address=:65536"}, "--web.listen-address: the port of"},
        {{"--web.listen-address=:"}, "--web.listen-address: the port of"},
        {{"--web.listen-address=::1:80"}, "--web.listen-address: an IPv6 address goes in"},
        {{"--web.listen-address=[x]:80"}, "--web.listen-address: no IPv6 address"},
        {{"--probe.timeout-offset=x"},
         "--probe.timeout-offset takes seconds, or a duration with units (ms, s, m, h), from 0s "
         "to 10s"},
        {{"--web.header-timeout=0"},
         "--web.header-timeout takes seconds, or a duration with units (ms, s, m, h), from "
         "100ms to 5m"},
        {{"--probe.cache=2h"},
         "--probe.cache takes seconds, or a duration with units (ms, s, m, h), from 0s to 1h"},
        {{"--probe.max-in-flight=0"}, "--probe.max-in-flight takes a number from 1 to 1000000"},
        {{"--probe.allow=192.0.2.0/40"}, "--probe.allow: not a range: 192.0.2.0/40"},
        // A shell variable left unset would otherwise allow every target.
        {{"--probe.allow", ", ,"}, "--probe.allow has no entry"},
        {{"--probe.allow=192.0.2.1", "--probe.allow="}, "--probe.allow has no entry"},
        {{"--web.external-url=ftp://mon.example.org/"}, "--web.external-url takes an http or"},
        {{"--web.external-url=mon.example.org/status"}, "--web.external-url takes an http or"},
        {{"--web.external-url=https:///status"}, "--web.external-url has no host"},
        {{"--web.external-url=https://:8443/"}, "--web.external-url has no host"},
        // The pages show the URL.
        {{"--web.external-url=https://user:secret@mon/"}, "--web.external-url takes no user"},
        {{"--web.external-url=https://mon/status?x=1"}, "--web.external-url takes no query"},
        {{"--web.external-url=https://mon/status#top"}, "--web.external-url takes no query"},
        {{"--web.external-url=https://mon:99999/"}, "--web.external-url has a port that"},
        {{"--web.external-url=https://mon:x/"}, "--web.external-url has a port that"},
        {{"--web.external-url=https://[mon]/"}, "--web.external-url has no IPv6 address"},
        {{"--web.external-url=https://mon\"x/"}, "--web.external-url has a character no host"},
        {{"--web.external-url=https://mon/a b"}, "--web.external-url: the path /a b has a"},
        {{"--web.external-url=https://mon/a//b"}, "--web.external-url: an empty, . or .."},
        {{"--web.route-prefix=status"}, "--web.route-prefix takes a path that starts with /"},
        {{"--web.route-prefix="},
         "--web.route-prefix takes a path that starts with /, not "
         "nothing"},
        {{"--web.route-prefix=//"}, "--web.route-prefix: an empty, . or .. segment"},
        {{"--web.route-prefix=/a/../b"}, "--web.route-prefix: an empty, . or .. segment"},
        {{"--web.route-prefix=/a/./"}, "--web.route-prefix: an empty, . or .. segment"},
        // Compared as the request brings it, an escape would match one
        // spelling of the path and not another.
        {{"--web.route-prefix=/a%20b"}, "--web.route-prefix: the path /a%20b has a character"},
        {{"--web.route-prefix=/a<b"}, "--web.route-prefix: the path /a<b has a character"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.words[0]);
        const command_line line = read(c.words);
        EXPECT_EQ(line.kind, command_kind::refused);
        EXPECT_EQ(line.error.rfind(c.error, 0), 0u) << line.error;
    }
}

// Where the pages are served (the route prefix), what their links start
// with (the link prefix) and how they name the exporter (its own URL).
TEST(CommandLine, TakesTheRoutePrefixFromTheExternalUrlUnlessGiven) {
    struct Case {
        std::vector<std::string> words;
        const char* route;
        const char* links;
        const char* own;
    };
    const Case cases[] = {
        {{}, "", "", ""},
        {{"--web.external-url=https://Mon.example.org:8443/status/"},
         "/status",
         "/status",
         "https://Mon.example.org:8443/status"},
        {{"--web.external-url=HTTP://mon.example.org"}, "", "", "http://mon.example.org"},
        {{"--web.external-url=http://[::1]:9/a/b"}, "/a/b", "/a/b", "http://[::1]:9/a/b"},
        {{"--web.external-url=https://m/~x/a:b@c/!$&'()*+,;=-._"},
         "/~x/a:b@c/!$&'()*+,;=-._",
         "/~x/a:b@c/!$&'()*+,;=-._",
         "https://m/~x/a:b@c/!$&'()*+,;=-._"},
        // A proxy that takes its path off: served at the root, linked under it.
        {{"--web.external-url=https://mon.example.org/status/", "--web.route-prefix=/"},
         "",
         "/status",
         "https://mon.example.org/status"},
        // One that puts a path of its own in front.
        {{"--web.route-prefix", "/inner/", "--web.external-url", "https://m/"},
         "/inner",
         "",
         "https://m"},
        {{"--web.route-prefix=/sq"}, "/sq", "/sq", "/sq"},
        {{"--web.route-prefix=/"}, "", "", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.words.empty() ? "no flag" : c.words[0]);
        const command_line line = read(c.words);
        ASSERT_EQ(line.kind, command_kind::run) << line.error;
        EXPECT_EQ(route_prefix(line.options), c.route);
        EXPECT_EQ(link_prefix(line.options), c.links);
        EXPECT_EQ(own_url(line.options), c.own);
    }
}

TEST(ListenAddress, ReadsEveryForm) {
    struct Case {
        const char* text;
        const char* host;
        std::uint16_t port;
    };
    const Case cases[] = {
        {":10121", "", 10121},           {"0.0.0.0:1", "0.0.0.0", 1}, {"[::]:2", "::", 2},
        {"localhost:3", "localhost", 3}, {"[::1]:0", "::1", 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        listen_address address;
        std::string error;
        ASSERT_TRUE(read_listen_address(c.text, address, error)) << error;
        EXPECT_EQ(address.host, c.host);
        EXPECT_EQ(address.port, c.port);
    }
}

}  // namespace
