// The servers file and the pages made from it: files read in either
// syntax, aliases, each kind of bad entry refused by name, each limit
// refused by name with the largest lists taken, a failed reading that
// keeps the list in force, /sd read back as the list it came from, values
// escaped on the servers' page, and the links of both pages of / under the
// link prefix.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "exporter/config/servers_source.h"
#include "exporter/core/server_pages.h"
#include "exporter/core/servers_file.h"
#include "exporter/core/target.h"
#include "page_links.h"

namespace {

// Flattens the groups into one list in file order, each target in its shown form with the port
// filled in. Group borders are lost, so tests that care about them also compare the number of
// groups.
std::vector<std::string> targets_of(const std::vector<server_group>& groups) {
    std::vector<std::string> shown;
    for (const server_group& group : groups) {
        std::transform(group.targets.begin(), group.targets.end(), std::back_inserter(shown),
                       [](const probe_target& target) { return shown_target(target); });
    }
    return shown;
}

// JSON goes through the same reader as YAML. A file that is empty or holds only a comment is a
// valid list of no servers, not an error.
TEST(ServersFile, ReadsTheFileServiceDiscoveryFormat) {
    struct Case {
        const char* name;
        const char* text;
        // In the shown form, not as written: names come back in lower case, and game.example.org
        // gains :5121.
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
        // An empty allow-list refuses no target, so only the format is under test here.
        ASSERT_TRUE(read_servers_file(c.text, allow_list{}, groups, error)) << error;
        EXPECT_EQ(targets_of(groups), c.targets);
        // Several cases yield no group at all, and indexing the first would then be out of bounds.
        if (!groups.empty()) {
            EXPECT_EQ(groups[0].labels.size(), c.labels_of_first);
        }
    }
}

// A single bad entry refuses the whole file, and the message names the group, counted from 1, with
// the target or label at fault.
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
        {"not yaml after a bad entry", "- targets: [\"http://x\"]\n- [\n",
         "not YAML or JSON the exporter can read (line 3)"},
        {"targets twice", "- targets: [a:1]\n  targets: [b:1]\n", "group 1 has targets twice"},
        {"a label twice", "- labels: {x: a, x: b}\n", "group 1, label x: given twice"},
        {"an alias that does not fit", "- targets: &t [a:1]\n  labels: *t\n",
         "group 1: labels is not a mapping"},
        {"an alias inside its anchor", "- &g {targets: [a:1], labels: *g}\n",
         "group 1: labels is not a mapping"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<server_group> groups;
        std::string error;
        EXPECT_FALSE(read_servers_file(c.text, allow_list{}, groups, error));
        EXPECT_NE(error.find(c.error), std::string::npos) << error;
        // Text from the file goes into the message, so a line break in a label's name has to
        // appear as \x0A.
        EXPECT_EQ(error.find('\n'), std::string::npos) << error;
        // Nothing read before the error is handed over: in the "scheme" case group 1 is good, and
        // still no group comes back.
        EXPECT_TRUE(groups.empty());
    }
}

// Anchors are set on a whole group, a list, a mapping and a single value, and an alias works
// wherever its kind of value fits, even for a value that serves as a label first and as a target
// later.
TEST(ServersFile, TakesAnAliasAsWhatItsAnchorNames) {
    const char* const text = R"(
- &first
  targets: &pair [127.0.0.1:1, "[::1]:2"]
  labels: &site {site: &eu eu}
- *first
- targets: *pair
  labels: {site: *eu, copy: *eu}
- targets: [*eu]
  labels: *site
)";
    std::vector<server_group> groups;
    std::string error;
    ASSERT_TRUE(read_servers_file(text, allow_list{}, groups, error)) << error;
    // Two targets from each of the first three groups and one from the last, where the label value
    // eu is read as a host name and gets the default port.
    EXPECT_EQ(targets_of(groups),
              (std::vector<std::string>{"127.0.0.1:1", "[::1]:2", "127.0.0.1:1", "[::1]:2",
                                        "127.0.0.1:1", "[::1]:2", "eu:5121"}));
    // Stops the test before the lines below index groups that might not be there.
    ASSERT_EQ(groups.size(), 4u);
    EXPECT_EQ(groups[1].labels, groups[0].labels);
    EXPECT_EQ(groups[2].labels.size(), 2u);
    EXPECT_EQ(groups[3].labels, groups[0].labels);
}

// The limits are made small so that each can be passed with a short text, and each case is meant
// to pass the one limit its message names.
TEST(ServersFile, RefusesWhatPassesALimitSayingWhich) {
    servers_file_limits limits;
    limits.file_bytes = 200;
    limits.targets = 4;
    limits.groups = 3;
    // Name and value count together: site and eu-west-12345 are 4 + 13 = 17 bytes, one too many.
    limits.label_bytes = 16;
    // Counts targets and labels after aliases are expanded. Each label in the alias cases is 1 +
    // 14 = 15 bytes, within its own limit. Two of them in three groups make 90 bytes, and five in
    // one group make 75, so both pass 60 although the file is short.
    limits.read_bytes = 60;
    struct Case {
        const char* name;
        std::string text;
        const char* error;
    };
    // The first text is 2 + 199 = 201 bytes, one past the limit, and is a mere comment, so only
    // its size can refuse it. Targets are counted across groups, 3 + 2, and an alias counts as if
    // written out.
    const Case cases[] = {
        {"the file", "# " + std::string(199, 'x'),
         "the servers file is larger than 200 bytes, the limit"},
        {"targets", "- targets: [a:1, a:2, a:3]\n- targets: [a:4, a:5]\n",
         "the servers file lists more than 4 targets, the limit"},
        {"targets by an alias", "- targets: &t [a:1, a:2, a:3]\n- targets: *t\n",
         "more than 4 targets"},
        {"groups", "- {}\n- {}\n- {}\n- {}\n", "has more than 3 groups, the limit"},
        {"groups by an alias", "- &g {}\n- *g\n- *g\n- *g\n", "has more than 3 groups"},
        {"a label", "- labels: {site: eu-west-12345}\n",
         "group 1, label site: its name and value are longer than 16 bytes, the limit"},
        {"labels by aliases",
         "- labels: &l {a: 0123456789abcd, b: 0123456789abcd}\n- labels: *l\n- labels: *l\n",
         "the servers file's targets and labels, every alias expanded, come to more than 60 "
         "bytes, the limit"},
        {"a label's value by aliases",
         "- labels: {a: &v 0123456789abcd, b: *v, c: *v, d: *v, e: *v}\n",
         "come to more than 60 bytes"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<server_group> groups;
        std::string error;
        EXPECT_FALSE(read_servers_file(c.text, allow_list{}, groups, error, limits));
        EXPECT_NE(error.find(c.error), std::string::npos) << error;
        EXPECT_TRUE(groups.empty());
    }
    // Up to each limit, it is taken.
    std::vector<server_group> groups;
    std::string error;
    // Four targets, three groups and a label of 4 + 12 = 16 bytes all stand exactly at their
    // limits, so a check that refused on equality would fail here.
    EXPECT_TRUE(read_servers_file(
        "- targets: [a:1, a:2]\n  labels: {site: eu-west-1234}\n- targets: [a:3, a:4]\n- {}\n",
        allow_list{}, groups, error, limits))
        << error;
}

TEST(ServersFile, TakesTheLargestListsAndRefusesAnAliasBomb) {
    // 200,000 targets, each a group of its own with a label.
    std::string text;
    // Spreads the number over the last three parts of the address so that no target repeats: the
    // last one, 199999, becomes 10.3.13.63.
    for (int i = 0; i < 200000; ++i) {
        text += "- targets: [10." + std::to_string(i >> 16) + "." + std::to_string((i >> 8) & 255) +
                "." + std::to_string(i & 255) + ":27960]\n  labels: {site: eu-west}\n";
    }
    std::vector<server_group> groups;
    std::string error;
    // Called without limits, so the defaults are the ones in force here and in the alias case
    // below.
    ASSERT_TRUE(read_servers_file(text, allow_list{}, groups, error)) << error;
    EXPECT_EQ(groups.size(), 200000u);

    // One label of 4000 bytes, given again by 20,000 aliases: 80 MB to serve
    // from a file of 700 kB.
    text = "- labels: {big: &big " + std::string(4000, 'x') + "}\n";
    // Each alias adds name and value again, 3 + 4000 bytes. The default of 67108864 bytes is
    // therefore passed after fewer than 17,000 of them, long before the list ends, while the file
    // itself stays small.
    for (int i = 0; i < 20000; ++i) {
        text += "- targets: [a:1]\n  labels: {big: *big}\n";
    }
    EXPECT_FALSE(read_servers_file(text, allow_list{}, groups, error));
    EXPECT_NE(error.find("every alias expanded, come to more than 67108864 bytes"),
              std::string::npos)
        << error;
}

TEST(ServersFile, RefusesATargetTheAllowListRefuses) {
    allow_list allowed;
    std::string error;
    ASSERT_TRUE(allowed.add("127.0.0.0/8,*.example.org", error)) << error;
    std::vector<server_group> groups;
    // One address in the listed range and one name under the wildcard, to show that the list
    // admits both kinds before the refusals below.
    EXPECT_TRUE(
        read_servers_file("- targets: [127.0.0.2:1, a.example.org:1]", allowed, groups, error))
        << error;
    struct Case {
        const char* text;
        const char* error;
    };
    // In the first case the allowed target does not save the file: one target off the list refuses
    // it all.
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

// The steps build on each other: one good reading, then three that fail in different ways, then a
// good one. The list from the first has to survive all three failures.
TEST(ServersSource, AFailedReadingKeepsTheListInForce) {
    const std::string file = ::testing::TempDir() + "servers-source-test.yml";
    // The stream is a temporary, destroyed at the end of the statement, so the text is flushed and
    // the file closed before reload() opens it.
    const auto write = [&](const char* text) { std::ofstream(file, std::ios::trunc) << text; };
    const allow_list allowed;
    servers_source source(file, allowed);
    std::string error;

    write("- targets: [127.0.0.1:1]\n");
    ASSERT_TRUE(source.reload(error)) << error;
    EXPECT_TRUE(source.last_reload_ok());

    write("- targets: [127.0.0.1:1, \"http://x\"]\n");
    EXPECT_FALSE(source.reload(error));
    // The message must begin with the file's path, so that an operator can tell which file to
    // correct.
    EXPECT_EQ(error.rfind(file + ": group 1, target http://x", 0), 0u) << error;
    EXPECT_FALSE(source.last_reload_ok());
    EXPECT_EQ(targets_of(*source.current()), std::vector<std::string>{"127.0.0.1:1"});

    // A file past its limit is read no further than that.
    std::ofstream(file, std::ios::trunc)
        << "# " << std::string(servers_file_limits().file_bytes, 'x');
    EXPECT_FALSE(source.reload(error));
    EXPECT_EQ(error, file + ": the servers file is larger than 33554432 bytes, the limit");

    std::remove(file.c_str());
    // A missing file is a failed reading like the others, not an empty list: deleting it must not
    // drop the servers.
    EXPECT_FALSE(source.reload(error));
    EXPECT_EQ(error, file + ": No such file or directory");
    EXPECT_EQ(targets_of(*source.current()), std::vector<std::string>{"127.0.0.1:1"});

    write("- targets: [127.0.0.1:2]\n- targets: [127.0.0.1:3]\n");
    ASSERT_TRUE(source.reload(error)) << error;
    // The flag follows the latest reading, so one success clears the failures before it, and the
    // new list replaces the old one outright.
    EXPECT_TRUE(source.last_reload_ok());
    EXPECT_EQ(targets_of(*source.current()),
              (std::vector<std::string>{"127.0.0.1:2", "127.0.0.1:3"}));
    std::remove(file.c_str());
}

TEST(SdPage, ReadsBackAsTheListItCameFrom) {
    // A raw string, so the backslashes reach the reader as written and are undone there by YAML's
    // double-quoted rules: the note holds one backslash and a real tab.
    const char* const text = R"(
- targets: [127.0.0.1:27960, "[::1]:1", game.example.org]
  labels: {site: "eu \"west\"", note: "back\\slash, tab\t, é", empty: ""}
- targets: []
)";
    std::vector<server_group> groups;
    std::string error;
    ASSERT_TRUE(read_servers_file(text, allow_list{}, groups, error)) << error;
    const std::string page = sd_page(groups);
    // Quotes, backslashes and tabs are escaped again as JSON wants, while é goes out as it is.
    EXPECT_NE(page.find(R"("eu \"west\"")"), std::string::npos) << page;
    EXPECT_NE(page.find(R"("back\\slash, tab\t, é")"), std::string::npos) << page;

    std::vector<server_group> again;
    // The page is fed to the same reader that read the file, so any value written wrongly comes
    // back changed or refused.
    ASSERT_TRUE(read_servers_file(page, allow_list{}, again, error)) << error << "\n" << page;
    // The second group has no targets, so only the number of groups shows that it was written out
    // too.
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
    // Bytes that are not valid UTF-8 and control characters become the replacement character, so
    // the page stays valid whatever a label holds. A lone \xc3 is the first half of a two-byte
    // character and is replaced as well, but the complete é is kept.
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

    // One row for each state the page tells apart: answering, failing with an earlier good answer,
    // and not probed yet.
    std::vector<server_row> rows(3);
    rows[0].target = "127.0.0.1:1";
    rows[0].labels = {{"site", "<b>eu</b>"}};
    rows[0].probed = true;
    rows[0].status = {status_outcome::complete, 12, 64};
    rows[1].target = "127.0.0.1:2";
    rows[1].probed = true;
    rows[1].status.outcome = status_outcome::timed_out;
    // Times are shown in minutes, rounded to the nearest: 200 seconds is 3.3 and reads 3 min, and
    // 4000 seconds is 66.7 and reads 67 min.
    rows[1].age_seconds = 200;
    rows[1].down_seconds = 4000;
    rows[1].last_good = status_result{status_outcome::complete, 7, 32};
    rows[2].target = "127.0.0.1:3";
    rows[2].pending = true;
    server_summary summary;
    for (const server_row& row : rows) {
        // With ten allowed of a kind, none of the three rows is turned away.
        EXPECT_TRUE(count_row(summary, row, 10));
    }
    order_rows(rows, 10);
    const std::string page = status_page(summary, rows, 15, "1.0", "");
    EXPECT_NE(page.find("site=&lt;b&gt;eu&lt;/b&gt;"), std::string::npos);
    EXPECT_EQ(page.find("<b>eu"), std::string::npos);
    EXPECT_NE(page.find("12 of 64"), std::string::npos);
    EXPECT_NE(page.find("width:18%"), std::string::npos);  // 12 of 64, rounded down
    EXPECT_NE(page.find(">timed_out<"), std::string::npos);
    EXPECT_NE(page.find("down for 67 min, last tried 3 min ago"), std::string::npos) << page;
    EXPECT_NE(page.find("last 7 of 32"), std::string::npos);
    EXPECT_NE(page.find("not probed yet"), std::string::npos);
    EXPECT_NE(page.find("1 server answers"), std::string::npos);
    EXPECT_NE(page.find("1 does not answer"), std::string::npos);
    EXPECT_NE(page.find("1 not probed yet"), std::string::npos);
    EXPECT_NE(page.find("content=\"15\""), std::string::npos);
    // The failing row was added second, so finding it ahead of the first shows that order_rows
    // moved it.
    EXPECT_LT(page.find("127.0.0.1:2"), page.find("127.0.0.1:1")) << "the failing server first";
    EXPECT_EQ(page.find("<script"), std::string::npos);
}

TEST(ServerPages, ALongListShowsEveryFailingServerFirstAndCountsTheRest) {
    server_summary summary;
    std::vector<server_row> rows;
    for (int i = 0; i < 100; ++i) {
        server_row row;
        row.target = "127.0.0." + std::to_string(i) + ":5121";
        // Of each ten servers, the one ending in 9 is not probed, the one ending in 0 timed out
        // and eight answer, which gives the 10, 10 and 80 below. A row not probed counts as such
        // although its outcome says complete.
        row.probed = i % 10 != 9;
        row.status.outcome = i % 10 == 0 ? status_outcome::timed_out : status_outcome::complete;
        row.down_seconds = i;
        // Every row is counted, but only those count_row returns true for are kept, so the totals
        // cover all 100 servers while few rows stay in memory. The row may be moved only after it
        // was counted.
        if (count_row(summary, row, 5)) {
            rows.push_back(std::move(row));
        }
    }
    EXPECT_EQ(summary.failing, 10u);
    EXPECT_EQ(summary.never_probed, 10u);
    EXPECT_EQ(summary.answering, 80u);
    ASSERT_EQ(rows.size(), 10u);  // five of each kind kept
    // Sorts and also cuts the ten kept rows down to five. The failing rows kept are the first five
    // counted, 0 to 40, and the longest down leads, so 40 comes first and 0 last.
    order_rows(rows, 5);
    ASSERT_EQ(rows.size(), 5u);
    // The longest down first.
    EXPECT_EQ(rows[0].target, "127.0.0.40:5121");
    EXPECT_EQ(rows[4].target, "127.0.0.0:5121");
    const std::string page = status_page(summary, rows, 2, "1.0", "");
    EXPECT_NE(page.find("100 servers listed; shown: 5, those that do not answer first"),
              std::string::npos)
        << page;
}

TEST(ServerPages, EveryLinkStartsWithTheLinkPrefix) {
    struct Case {
        const char* links;
        const char* own_url;
        const char* written;  // the prefix as an attribute holds it
    };
    // The last prefix holds characters that HTML must escape. links_of returns attributes as
    // written, so the expected links carry the escaped form, while the pages are given the plain
    // one.
    const Case cases[] = {
        {"", "", ""},
        {"/sq", "https://mon.example.org/sq", "/sq"},
        {"/a&b'", "http://m/a&b'", "/a&amp;b&#39;"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.links);
        const std::string prefix = c.written;
        const std::string status = status_page({}, {}, 15, "1.0", c.links);
        EXPECT_EQ(links_of(status),
                  (std::vector<std::string>{prefix + "/metrics", prefix + "/sd"}));
        const std::string index = index_page(c.links, c.own_url);
        EXPECT_EQ(links_of(index),
                  (std::vector<std::string>{prefix + "/metrics", prefix + "/probe"}));
        EXPECT_NE(index.find(">" + prefix + "/metrics</a>"), std::string::npos) << index;
        // The example address for a probe is built from the exporter's full URL and not from the
        // link prefix, since it is meant to be copied elsewhere.
        EXPECT_NE(index.find("<li>" + html_escaped(c.own_url) + "/probe?target=HOST[:PORT]"),
                  std::string::npos)
            << index;
    }
}

}  // namespace
