// The servers file's reader over arbitrary text: it never throws or crashes,
// a refusal is one line and leaves no servers, and a list it takes comes
// back whole from /sd: the page reads back as the same targets and labels,
// and every value on the servers' page is escaped.
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <iterator>
#include <string>
#include <string_view>
#include <vector>

#include "exporter/core/server_pages.h"
#include "exporter/core/servers_file.h"
#include "exporter/core/target.h"

namespace {

[[noreturn]] void fail(const char* what) {
    (void)std::fprintf(stderr, "exporter servers file fuzzer: %s\n", what);
    std::abort();
}

std::vector<std::string> targets_of(const std::vector<server_group>& groups) {
    std::vector<std::string> shown;
    for (const server_group& group : groups) {
        std::transform(group.targets.begin(), group.targets.end(), std::back_inserter(shown),
                       [](const probe_target& target) { return shown_target(target); });
    }
    return shown;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    std::vector<server_group> groups;
    std::string error;
    const allow_list everything;
    if (!read_servers_file(text, everything, groups, error)) {
        if (error.empty() || error.find('\n') != std::string::npos) {
            fail("a refusal without a one-line reason");
        }
        if (!groups.empty()) {
            fail("a refusal that left servers behind");
        }
        return 0;
    }
    std::vector<server_group> again;
    if (!read_servers_file(sd_page(groups), everything, again, error)) {
        fail("/sd that does not read back");
    }
    if (again.size() != groups.size() || targets_of(again) != targets_of(groups)) {
        fail("/sd with other targets");
    }
    for (std::size_t g = 0; g < groups.size(); ++g) {
        if (again[g].labels != groups[g].labels) {
            fail("/sd with other labels");
        }
    }
    std::vector<server_row> rows;
    server_summary summary;
    for (const server_group& group : groups) {
        std::transform(group.targets.begin(), group.targets.end(), std::back_inserter(rows),
                       [&](const probe_target& target) {
                           server_row row{shown_target(target), group.labels};
                           (void)count_row(summary, row, rows.size() + 1);
                           return row;
                       });
    }
    const std::string page = status_page(summary, rows, 15, "fuzz");
    const std::string body = page.substr(page.find("<table>"));
    for (const server_group& group : groups) {
        if (group.targets.empty()) {
            continue;  // no row to show its labels on
        }
        for (const auto& [name, value] : group.labels) {
            if (body.find("<span class=\"label\">" + html_escaped(name) + "=" +
                          html_escaped(value) + "</span>") == std::string::npos) {
                fail("a label not shown as itself");
            }
        }
    }
    return 0;
}
