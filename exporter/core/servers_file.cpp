// The servers file's reader, on yaml-cpp (which reads JSON as well).
#include "exporter/core/servers_file.h"

#include <yaml-cpp/yaml.h>

#include <algorithm>
#include <cctype>

#include "exporter/core/json_text.h"
#include "exporter/core/request_plan.h"
#include "status/status_protocol.h"

namespace {

struct servers_fault {
    std::string what;
};

[[noreturn]] void fault(std::string what) {
    throw servers_fault{std::move(what)};
}

// Prometheus's label names: a letter or underscore, then letters, digits
// and underscores.
bool is_label_name(const std::string& name) {
    return !name.empty() &&
           (std::isalpha(static_cast<unsigned char>(name[0])) != 0 || name[0] == '_') &&
           std::all_of(name.begin(), name.end(), [](char c) {
               return std::isalnum(static_cast<unsigned char>(c)) != 0 || c == '_';
           });
}

// A text shown in a reason: as one line, and not too long to read.
std::string shown(std::string_view text) {
    std::string out;
    for (const char c : text.substr(0, 80)) {
        out += shown_character(c);
    }
    return text.size() > 80 ? out + "..." : out;
}

bool is_utf8(std::string_view text) {
    for (std::size_t i = 0; i < text.size();) {
        const std::size_t length =
            static_cast<unsigned char>(text[i]) < 0x80 ? 1 : utf8_length(text, i);
        if (length == 0) {
            return false;
        }
        i += length;
    }
    return true;
}

std::string scalar_of(const YAML::Node& node, const std::string& where) {
    if (!node.IsDefined() || !node.IsScalar()) {
        fault(where + " is no text");
    }
    return node.Scalar();
}

server_group read_group(const YAML::Node& node, const std::string& where,
                        const allow_list& allowed) {
    if (!node.IsMap()) {
        fault(where + " is not a mapping with targets and labels");
    }
    server_group group;
    for (const auto& entry : node) {
        const std::string key = entry.first.IsScalar() ? entry.first.Scalar() : std::string();
        if (key != "targets" && key != "labels") {
            fault(where + " has a key other than targets and labels: " + shown(key));
        }
    }
    const YAML::Node targets = node["targets"];
    if (targets.IsDefined() && !targets.IsNull()) {
        if (!targets.IsSequence()) {
            fault(where + ": targets is not a list");
        }
        for (const auto& item : targets) {
            const std::string text = scalar_of(item, where + ", a target");
            target_reading reading = read_target(text, default_server_port);
            if (!reading.ok) {
                fault(where + ", target " + shown(text) + ": " + reading.reason);
            }
            if (!allows_target(reading.target, allowed)) {
                fault(where + ", target " + shown(text) + ": not on the allow-list");
            }
            group.targets.push_back(std::move(reading.target));
        }
    }
    const YAML::Node labels = node["labels"];
    if (labels.IsDefined() && !labels.IsNull()) {
        if (!labels.IsMap()) {
            fault(where + ": labels is not a mapping of names to values");
        }
        for (const auto& entry : labels) {
            const std::string name = scalar_of(entry.first, where + ", a label's name");
            if (!is_label_name(name)) {
                fault(where + ", label " + shown(name) + ": not a name Prometheus takes");
            }
            std::string label = where;
            label.append(", label ").append(name);
            std::string value = scalar_of(entry.second, label);
            // Prometheus takes label values in UTF-8 alone.
            if (!is_utf8(value)) {
                fault(label + ": a value that is not UTF-8");
            }
            group.labels.emplace_back(name, std::move(value));
        }
    }
    return group;
}

}  // namespace

bool read_servers_file(std::string_view text, const allow_list& allowed,
                       std::vector<server_group>& groups, std::string& error) {
    groups.clear();
    try {
        const YAML::Node root = YAML::Load(std::string(text));
        if (root.IsNull()) {
            return true;  // no servers yet
        }
        if (!root.IsSequence()) {
            fault("the servers file is not a list of groups ({targets: [...], labels: {...}})");
        }
        std::size_t number = 0;
        for (const auto& node : root) {
            // A loop, not std::transform: the groups are numbered in order.
            // cppcheck-suppress useStlAlgorithm
            groups.push_back(read_group(node, "group " + std::to_string(++number), allowed));
        }
        return true;
    } catch (const servers_fault& wrong) {
        error = wrong.what;
    } catch (const YAML::Exception& wrong) {
        error = "not YAML or JSON the exporter can read (line " +
                std::to_string(wrong.mark.line + 1) + ")";
    }
    groups.clear();
    return false;
}
