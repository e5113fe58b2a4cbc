// The servers file and the pages made from it: files read in either
// syntax, each kind of bad entry refused by name, a failed reading that
// keeps the list in force, /sd read back as the list it came from, and
// values escaped on the servers' page.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "exporter/core/server_pages.h"
#include "exporter/core/servers_file.h"
#include "exporter/core/target.h"
#include "exporter/servers_source.h"

namespace {

std::vector<std::string> targets_of(const std::vector<server_group>& groups) {
    std::vector<std::string> shown;
    for (const server_group& group : groups) {
        std::transform(group.targets.begin(), group.targets.end(), std::back_inserter(shown),
                       [](const probe_target& target) { return shown_target(target); });
    }
    return shown;
}

TEST(ServersFile, ReadsTheFileServiceDiscoveryFormat) {
    struct Case {
        const char* name;
        const char* text;
        std::vector<std::string> targets;
        std::size_t labels_of_first;
    };
    const Case cases[] = {
        {"yaml",
         R"(
- targets: ["127.0.0.1:27960", "game.example.org"]
  labels: {site: eu, game: q3}
- targets: [10.0.0.2:30000]
)",
         {"127.0.0.1:27960", "game.example.org:5121", "10.0.0.2:30000"},
         2},
        {"json",
         R"([{"targets": ["[::1]:7777"], "labels": {"__meta_x": "y"}}])",
         {"[::1]:7777"},
         1},
        {"empty file", "", {}, 0},
        {"comment only", "# no servers yet\n", {}, 0},
        {"empty list", "[]", {}, 0},
        {"group without targets", "- labels: {site: eu}\n", {}, 1},
        {"names in upper case", "- targets: [GAME.Example.ORG:1]\n", {"game.example.org:1"}, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<server_group> groups;
        std::string error;
        ASSERT_TRUE(read_servers_file(c.text, allow_list{}, groups, error)) << error;
        EXPECT_EQ(targets_of(groups), c.targets);
        if (!groups.empty()) {
            EXPECT_EQ(groups[0].labels.size(), c.labels_of_first);
        }
    }
}

TEST(ServersFile, RefusesEachKindOfBadEntryByName) {
    struct Case {
        const char* name;
        const char* text;
        const char* error;
    };
    const Case cases[] = {
        {"not a list", "targets: [a:1]\n", "is not a list of groups"},
        {"group not a mapping", "- a:1\n", "group 1 is not a mapping"},
        {"unknown key", "- targets: [a:1]\n  lables: {x: y}\n", "group 1 has a key other"},
        {"targets not a list", "- targets: a:1\n", "group 1: targets is not a list"},
        {"target not text", "- targets: [[a]]\n", "group 1, a target is no text"},
        {"scheme", "- targets: [a:1]\n- targets: [\"http://a:1\"]\n", "group 2, target http://a:1"},
        {"port out of range", "- targets: [a:65536]\n", "target a:65536"},
        {"empty target", "- targets: [\"\"]\n", "group 1, target "},
        {"labels not a mapping", "- targets: [a:1]\n  labels: [x]\n", "labels is not a mapping"},
        {"label name", "- targets: [a:1]\n  labels: {1x: y}\n", "label 1x: not a name"},
        {"label value not text", "- targets: [a:1]\n  labels: {x: [y]}\n", "label x is no text"},
        {"label value not UTF-8", "- targets: [a:1]\n  labels: {x: \"\xed\xa0\x80\"}\n",
         "label x: a value that is not UTF-8"},
        {"control in a name shown as one line", "- targets: [a:1]\n  labels: {\"a\\nb\": y}\n",
         "label a\\x0Ab: not a name"},
        {"not yaml", "- targets: [a:1\n", "not YAML or JSON the exporter can read (line"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<server_group> groups;
        std::string error;
        EXPECT_FALSE(read_servers_file(c.text, allow_list{}, groups, error));
        EXPECT_NE(error.find(c.error), std::string::npos) << error;
        EXPECT_EQ(error.find('\n'), std::string::npos) << error;
        EXPECT_TRUE(groups.empty());
    }
}

TEST(ServersFile, RefusesATargetTheAllowListRefuses) {
    allow_list allowed;
    std::string error;
    ASSERT_TRUE(allowed.add("127.0.0.0/8,*.example.org", error)) << error;
    std::vector<server_group> groups;
    EXPECT_TRUE(
        read_servers_file("- targets: [127.0.0.2:1, a.example.org:1]", allowed, groups, error))
        << error;
    struct Case {
        const char* text;
        const char* error;
    };
    const Case cases[] = {
        {"- targets: [127.0.0.2:1, 10.0.0.1:1]", "target 10.0.0.1:1: not on the allow-list"},
        // A name the list does not hold is never looked up, so never probed.
        {"- targets: [other.example.net:1]", "target other.example.net:1: not on the allow-list"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_FALSE(read_servers_file(c.text, allowed, groups, error));
        EXPECT_NE(error.find(c.error), std::string::npos) << error;
    }
}

TEST(ServersSource, AFailedReadingKeepsTheListInForce) {
    const std::string file = ::testing::TempDir() + "servers-source-test.yml";
    const auto write = [&](const char* text) { std::ofstream(file, std::ios::trunc) << text; };
    const allow_list allowed;
    servers_source source(file, allowed);
    std::string error;

    write("- targets: [127.0.0.1:1]\n");
    ASSERT_TRUE(source.reload(error)) << error;
    EXPECT_TRUE(source.last_reload_ok());

    write("- targets: [127.0.0.1:1, \"http://x\"]\n");
    EXPECT_FALSE(source.reload(error));
    EXPECT_EQ(error.rfind(file + ": group 1, target http://x", 0), 0u) << error;
    EXPECT_FALSE(source.last_reload_ok());
    EXPECT_EQ(targets_of(*source.current()), std::vector<std::string>{"127.0.0.1:1"});

    std::remove(file.c_str());
    EXPECT_FALSE(source.reload(error));
    EXPECT_EQ(error, file + ": No such file or directory");
    EXPECT_EQ(targets_of(*source.current()), std::vector<std::string>{"127.0.0.1:1"});

    write("- targets: [127.0.0.1:2]\n- targets: [127.0.0.1:3]\n");
    ASSERT_TRUE(source.reload(error)) << error;
    EXPECT_TRUE(source.last_reload_ok());
    EXPECT_EQ(targets_of(*source.current()),
              (std::vector<std::string>{"127.0.0.1:2", "127.0.0.1:3"}));
    std::remove(file.c_str());
}

TEST(SdPage, ReadsBackAsTheListItCameFrom) {
    const char* const text = R"(
- targets: [127.0.0.1:27960, "[::1]:1", game.example.org]
  labels: {site: "eu \"west\"", note: "back\\slash, tab\t, é", empty: ""}
- targets: []
)";
    std::vector<server_group> groups;
    std::string error;
    ASSERT_TRUE(read_servers_file(text, allow_list{}, groups, error)) << error;
    const std::string page = sd_page(groups);
    EXPECT_NE(page.find(R"("eu \"west\"")"), std::string::npos) << page;
    EXPECT_NE(page.find(R"("back\\slash, tab\t, é")"), std::string::npos) << page;

    std::vector<server_group> again;
    ASSERT_TRUE(read_servers_file(page, allow_list{}, again, error)) << error << "\n" << page;
    ASSERT_EQ(again.size(), groups.size());
    EXPECT_EQ(targets_of(again), targets_of(groups));
    EXPECT_EQ(again[0].labels, groups[0].labels);
    EXPECT_EQ(sd_page({}), "[]\n");
}

TEST(ServersPage, EscapesEveryValueAndShowsEachOutcome) {
    struct Case {
        const char* text;
        const char* escaped;
    };
    const Case cases[] = {
        {"plain", "plain"},
        {"<script>alert('x')</script>", "&lt;script&gt;alert(&#39;x&#39;)&lt;/script&gt;"},
        {"a&b \"c\"", "a&amp;b &quot;c&quot;"},
        {"é", "é"},
        {"\xff", "&#xfffd;"},
        {"\xc3", "&#xfffd;"},
        {"a\nb", "a&#xfffd;b"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(html_escaped(c.text), c.escaped);
    }

    std::vector<server_row> rows(3);
    rows[0].target = "127.0.0.1:1";
    rows[0].labels = {{"site", "<b>eu</b>"}};
    rows[0].probed = true;
    rows[0].outcome = status_outcome::complete;
    rows[0].users = 12;
    rows[0].max_users = 64;
    rows[1].target = "127.0.0.1:2";
    rows[1].probed = true;
    rows[1].outcome = status_outcome::timed_out;
    rows[1].age_seconds = 200;
    rows[2].target = "127.0.0.1:3";
    const std::string page = status_page(rows, 15, "1.0");
    EXPECT_NE(page.find("site=&lt;b&gt;eu&lt;/b&gt;"), std::string::npos);
    EXPECT_EQ(page.find("<b>eu"), std::string::npos);
    EXPECT_NE(page.find("12 of 64"), std::string::npos);
    EXPECT_NE(page.find("width:18%"), std::string::npos);  // 12 of 64, rounded down
    EXPECT_NE(page.find(">timed_out<"), std::string::npos);
    EXPECT_NE(page.find("3 min ago"), std::string::npos);
    EXPECT_NE(page.find("not probed yet"), std::string::npos);
    EXPECT_NE(page.find("content=\"15\""), std::string::npos);
    EXPECT_EQ(page.find("<script"), std::string::npos);
}

}  // namespace
