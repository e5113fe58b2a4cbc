// The servers file's reader over arbitrary text: it never throws or crashes,
// a refusal is one line and leaves no servers, and a list it takes comes
// back whole from /sd: the page reads back as the same targets and labels,
// and every value on the servers' page is escaped. Read again under small
// limits, a list it takes keeps to each of them, /sd stays within what they
// allow, whatever the aliases, the list is the one the default limits give,
// and it is what yaml-cpp's own tree of the text holds.
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <iterator>
#include <numeric>
#include <string>
#include <string_view>
#include <vector>

#include <yaml-cpp/yaml.h>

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

// Small enough for a fuzzer's inputs to pass each one.
servers_file_limits small_limits() {
    servers_file_limits limits;
    limits.file_bytes = 2048;
    limits.targets = 8;
    limits.groups = 6;
    limits.label_bytes = 24;
    limits.read_bytes = 160;
    return limits;
}

using label_list = std::vector<std::pair<std::string, std::string>>;

// The groups as yaml-cpp's tree of the text holds them, each target as
// read_target shows it; read apart from the reader's own events, so that a
// fault in one is not mirrored in the other. Only for a text the reader
// took, where every node is where it belongs.
void tree_reading(std::string_view text, std::vector<std::vector<std::string>>& targets,
                  std::vector<label_list>& labels) {
    const YAML::Node root = YAML::Load(std::string(text));
    if (!root.IsSequence()) {
        return;
    }
    for (const YAML::Node& group : root) {
        targets.emplace_back();
        labels.emplace_back();
        for (const YAML::Node& target : group["targets"]) {
            targets.back().push_back(shown_target(read_target(target.Scalar(), 5121).target));
        }
        for (const auto& label : group["labels"]) {
            labels.back().emplace_back(label.first.Scalar(), label.second.Scalar());
        }
    }
}

void check_small_limits(std::string_view text, const std::vector<server_group>* taken) {
    const servers_file_limits limits = small_limits();
    std::vector<server_group> groups;
    std::string error;
    const allow_list everything;
    if (!read_servers_file(text, everything, groups, error, limits)) {
        if (error.empty() || error.find('\n') != std::string::npos || !groups.empty()) {
            fail("a refusal past a limit without a one-line reason, or with servers left");
        }
        return;
    }
    if (taken == nullptr) {
        fail("a list taken under small limits and refused under the default ones");
    }
    const std::vector<std::string> shown = targets_of(groups);
    if (targets_of(*taken) != shown || taken->size() != groups.size()) {
        fail("small limits that change the list they take");
    }
    std::size_t bytes = 0;
    std::size_t label_count = 0;
    for (const server_group& group : groups) {
        label_count += group.labels.size();
        for (const auto& [name, value] : group.labels) {
            if (name.size() + value.size() > limits.label_bytes) {
                fail("a label past its limit");
            }
            bytes += name.size() + value.size();
        }
    }
    bytes = std::accumulate(
        shown.begin(), shown.end(), bytes,
        [](std::size_t sum, const std::string& target) { return sum + target.size(); });
    if (groups.size() > limits.groups || shown.size() > limits.targets ||
        bytes > limits.read_bytes + 6 * shown.size()) {
        fail("a list past the limits taken");
    }
    // Each byte escaped as \uXXXX at worst, and the page's own few bytes
    // for each group, target and label.
    const std::size_t most_sd =
        6 * bytes + 40 * groups.size() + 4 * shown.size() + 8 * label_count + 4;
    if (sd_page(groups).size() > most_sd) {
        fail("/sd larger than the limits allow");
    }
    std::vector<std::vector<std::string>> tree_targets;
    std::vector<label_list> tree_labels;
    tree_reading(text, tree_targets, tree_labels);
    if (tree_targets.size() != groups.size()) {
        fail("groups other than yaml-cpp's tree holds");
    }
    for (std::size_t g = 0; g < groups.size(); ++g) {
        std::vector<std::string> mine;
        std::transform(groups[g].targets.begin(), groups[g].targets.end(), std::back_inserter(mine),
                       [](const probe_target& target) { return shown_target(target); });
        if (mine != tree_targets[g] || groups[g].labels != tree_labels[g]) {
            fail("targets or labels other than yaml-cpp's tree holds");
        }
    }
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
        check_small_limits(text, nullptr);
        return 0;
    }
    check_small_limits(text, &groups);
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
                           server_row row;
                           row.target = shown_target(target);
                           row.labels = group.labels;
                           (void)count_row(summary, row, rows.size() + 1);
                           return row;
                       });
    }
    const std::string page = status_page(summary, rows, 15, "fuzz", "");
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
