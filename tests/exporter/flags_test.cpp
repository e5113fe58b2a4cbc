// The command line: every flag in both spellings, its range, the listen
// address forms, and the external URL and route prefix with the paths the
// pages take from them.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "exporter/core/flags.h"

namespace {

command_line read(std::vector<const char*> words) {
    words.insert(words.begin(), "status-query-exporter");
    return read_command_line(static_cast<int>(words.size()), words.data());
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
        std::vector<const char*> words;
        const char* error;
    };
    const Case cases[] = {
        {{"--nope"}, "unknown flag or argument: --nope"},
        {{"127.0.0.1"}, "unknown flag or argument: 127.0.0.1"},
        {{"--web.listen-address"}, "--web.listen-address needs a value"},
        {{"--web.listen-address=10121"}, "--web.listen-address takes ADDR:PORT"},
        {{"--web.listen-address=:65536"}, "--web.listen-address: the port of"},
        {{"--web.listen-address=:"}, "--web.listen-address: the port of"},
        {{"--web.listen-address=::1:80"}, "--web.listen-address: an IPv6 address goes in"},
        {{"--web.listen-address=[x]:80"}, "--web.listen-address: no IPv6 address"},
        {{"--probe.timeout-offset=-1"}, "--probe.timeout-offset takes seconds"},
        {{"--probe.timeout-offset=11"}, "--probe.timeout-offset takes seconds"},
        {{"--probe.timeout-offset=x"}, "--probe.timeout-offset takes seconds"},
        {{"--probe.max-in-flight=0"}, "--probe.max-in-flight takes"},
        {{"--probe.max-in-flight=1000001"}, "--probe.max-in-flight takes"},
        {{"--probe.allow=192.0.2.0/40"}, "--probe.allow: not a range: 192.0.2.0/40"},
        // A shell variable left unset would otherwise allow every target.
        {{"--probe.allow="}, "--probe.allow has no entry"},
        {{"--probe.allow", ", ,"}, "--probe.allow has no entry"},
        {{"--probe.allow=192.0.2.1", "--probe.allow="}, "--probe.allow has no entry"},
        {{"--web.max-connections=0"}, "--web.max-connections takes"},
        {{"--web.header-timeout=0"}, "--web.header-timeout takes seconds"},
        {{"--lookup.threads=0"}, "--lookup.threads takes"},
        {{"--runtime.threads=65"}, "--runtime.threads takes"},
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
        std::vector<const char*> words;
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
