// The servers file's reader, on yaml-cpp's parser (which reads JSON as well),
// from its events: the list is built as the text is read, with no tree of
// the whole file beside it, every limit counted on the way, and an alias
// taken as a copy of what its anchor named, counted again.
#include "exporter/core/servers_file.h"

#include <yaml-cpp/eventhandler.h>
#include <yaml-cpp/exceptions.h>
#include <yaml-cpp/mark.h>
#include <yaml-cpp/parser.h>

#include <algorithm>
#include <cctype>
#include <istream>
#include <optional>
#include <streambuf>
#include <unordered_map>
#include <unordered_set>
#include <variant>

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

using label_list = std::vector<std::pair<std::string, std::string>>;

// What an anchor named, once read whole: a null, a text, a list of
// targets, the labels, or a group.
struct null_value {};
using anchored =
    std::variant<null_value, std::string, std::vector<probe_target>, label_list, server_group>;

// The text as a stream, read where it lies.
class text_buffer : public std::streambuf {
  public:
    explicit text_buffer(std::string_view text) {
        // Only read through: std::streambuf has no const get area.
        char* begin = const_cast<char*>(text.data());
        setg(begin, begin, begin + text.size());
    }
};

class servers_reader : public YAML::EventHandler {
  public:
    servers_reader(const allow_list& allowed, const servers_file_limits& limits,
                   std::vector<server_group>& groups)
        : allowed_(allowed), limits_(limits), groups_(groups) {}

    void OnDocumentStart(const YAML::Mark&) override {}
    void OnDocumentEnd() override {}

    void OnNull(const YAML::Mark&, YAML::anchor_t anchor) override {
        guarded([&] { take(anchor, null_value{}, false); });
    }
    void OnAlias(const YAML::Mark&, YAML::anchor_t anchor) override {
        guarded([&] { alias(anchor); });
    }
    void OnScalar(const YAML::Mark&, const std::string&, YAML::anchor_t anchor,
                  const std::string& value) override {
        guarded([&] { take(anchor, value, false); });
    }
    void OnSequenceStart(const YAML::Mark&, const std::string&, YAML::anchor_t anchor,
                         YAML::EmitterStyle::value) override {
        guarded([&] { sequence_start(anchor); });
    }
    void OnSequenceEnd() override {
        guarded([&] { sequence_end(); });
    }
    void OnMapStart(const YAML::Mark&, const std::string&, YAML::anchor_t anchor,
                    YAML::EmitterStyle::value) override {
        guarded([&] { map_start(anchor); });
    }
    void OnMapEnd() override {
        guarded([&] { map_end(); });
    }

    // The first fault, once the parser is through: text that is no YAML
    // further on is named before it, as the parser finds it.
    const std::optional<std::string>& fault_found() const {
        return fault_;
    }

  private:
    // Runs one event's step; after a fault, none: what was read is dropped
    // and the parser goes on only to find text that is no YAML.
    template <class Step>
    void guarded(Step step) {
        if (fault_) {
            return;
        }
        try {
            step();
        } catch (servers_fault& wrong) {
            fault_ = std::move(wrong.what);
            frames_.clear();
            anchors_.clear();
            groups_.clear();
        }
    }

    void alias(YAML::anchor_t anchor) {
        const auto found = anchors_.find(anchor);
        if (found == anchors_.end()) {
            misplaced();  // an alias inside what its anchor names, which has no value yet
        }
        take(0, found->second, true);
    }

    void sequence_start(YAML::anchor_t anchor) {
        switch (slot()) {
            case place::top:
                frames_.emplace_back(frame_kind::groups, anchor);
                return;
            case place::targets:
                frames_.emplace_back(frame_kind::targets, anchor);
                return;
            default:
                misplaced();
        }
    }

    void map_start(YAML::anchor_t anchor) {
        switch (slot()) {
            case place::group:
                ++number_;
                frames_.emplace_back(frame_kind::group, anchor);
                return;
            case place::labels:
                frames_.emplace_back(frame_kind::labels, anchor);
                return;
            default:
                misplaced();
        }
    }

    void sequence_end() {
        frame done = std::move(frames_.back());
        frames_.pop_back();
        if (done.kind == frame_kind::targets) {
            into_group(done.anchor, done.targets, frames_.back().group.targets);
        }
    }

    void map_end() {
        frame done = std::move(frames_.back());
        frames_.pop_back();
        if (done.kind == frame_kind::labels) {
            into_group(done.anchor, done.labels, frames_.back().group.labels);
        } else {
            if (done.anchor != 0) {
                anchors_[done.anchor] = done.group;
            }
            add_group(std::move(done.group));
        }
    }

    // A group's targets or labels, read whole: kept for their anchor, and
    // added to the group.
    template <class Items>
    void into_group(YAML::anchor_t anchor, Items& items, Items& of_group) {
        frames_.back().key = group_key::none;
        if (anchor != 0) {
            anchors_[anchor] = items;
        }
        std::move(items.begin(), items.end(), std::back_inserter(of_group));
    }

    enum class frame_kind { groups, group, targets, labels };
    enum class group_key { none, targets, labels };

    // A list or mapping being read.
    struct frame {
        frame(frame_kind of, YAML::anchor_t named) : kind(of), anchor(named) {}
        frame_kind kind;
        YAML::anchor_t anchor;
        server_group group;               // a group's, as read so far
        group_key key = group_key::none;  // a group's key whose value comes next
        bool seen_targets = false;        // a group's keys so far
        bool seen_labels = false;
        std::vector<probe_target> targets;      // a list of targets, as read so far
        label_list labels;                      // a mapping of labels, as read so far
        std::unordered_set<std::string> names;  // and their names
        std::optional<std::string> label;       // the label whose value comes next
    };

    // What the next node is.
    enum class place { top, group, key, targets, labels, target, label_name, label_value };

    place slot() const {
        if (frames_.empty()) {
            return place::top;
        }
        const frame& at = frames_.back();
        switch (at.kind) {
            case frame_kind::groups:
                return place::group;
            case frame_kind::group:
                return at.key == group_key::none      ? place::key
                       : at.key == group_key::targets ? place::targets
                                                      : place::labels;
            case frame_kind::targets:
                return place::target;
            case frame_kind::labels:
                break;
        }
        return at.label ? place::label_value : place::label_name;
    }

    std::string where() const {
        return "group " + std::to_string(number_);
    }

    // A node that is not what its place takes.
    [[noreturn]] void misplaced() const {
        switch (slot()) {
            case place::top:
                fault("the servers file is not a list of groups ({targets: [...], labels: {...}})");
            case place::group:
                fault("group " + std::to_string(number_ + 1) +
                      " is not a mapping with targets and labels");
            case place::key:
                fault(where() + " has a key other than targets and labels: ");
            case place::targets:
                fault(where() + ": targets is not a list");
            case place::labels:
                fault(where() + ": labels is not a mapping of names to values");
            case place::target:
                fault(where() + ", a target is no text");
            case place::label_name:
                fault(where() + ", a label's name is no text");
            case place::label_value:
                break;
        }
        fault(where() + ", label " + *frames_.back().label + " is no text");
    }

    // A node that is whole as it comes (a null, a text, an alias), where it
    // stands; `anchor` names it for later aliases. An alias (`alias`) has
    // the value of its anchor.
    void take(YAML::anchor_t anchor, const anchored& value, bool alias) {
        if (anchor != 0) {
            anchors_[anchor] = value;
        }
        const place at = slot();
        if (const auto* text = std::get_if<std::string>(&value); text && take_text(at, *text)) {
            return;
        }
        const bool null = std::holds_alternative<null_value>(value);
        switch (at) {
            case place::top:
                if (null) {
                    return;  // no servers yet
                }
                break;
            case place::group:
                if (const auto* group = std::get_if<server_group>(&value)) {
                    ++number_;
                    add_copy(*group);
                    return;
                }
                break;
            case place::targets:
            case place::labels: {
                const bool fits = at == place::targets
                                      ? std::holds_alternative<std::vector<probe_target>>(value)
                                      : std::holds_alternative<label_list>(value);
                if (null || (alias && fits)) {
                    add_copy(value);
                    return;
                }
                break;
            }
            default:
                break;
        }
        misplaced();
    }

    // A text where it stands; false where a text does not belong.
    bool take_text(place at, const std::string& text) {
        switch (at) {
            case place::key:
                key(text);
                return true;
            case place::target:
                frames_.back().targets.push_back(target_of(text));
                return true;
            case place::label_name:
                label_name(text);
                return true;
            case place::label_value:
                label_value(text);
                return true;
            default:
                return false;
        }
    }

    // An alias's group, counted again: its targets and labels are served
    // again.
    void add_copy(const server_group& group) {
        for (const probe_target& target : group.targets) {
            count_target(shown_target(target).size());
        }
        for (const auto& [name, value] : group.labels) {
            count_bytes(name.size() + value.size());
        }
        add_group(group);
    }

    // The value of a group's targets or labels: none, or an alias's list or
    // mapping, counted again.
    void add_copy(const anchored& value) {
        frame& group = frames_.back();
        group.key = group_key::none;
        if (const auto* list = std::get_if<std::vector<probe_target>>(&value)) {
            for (const probe_target& target : *list) {
                count_target(shown_target(target).size());
                group.group.targets.push_back(target);
            }
        }
        if (const auto* labels = std::get_if<label_list>(&value)) {
            for (const auto& [name, text] : *labels) {
                count_bytes(name.size() + text.size());
                group.group.labels.emplace_back(name, text);
            }
        }
    }

    void key(const std::string& name) {
        frame& group = frames_.back();
        const bool targets = name == "targets";
        if (!targets && name != "labels") {
            fault(where() + " has a key other than targets and labels: " + shown(name));
        }
        bool& seen = targets ? group.seen_targets : group.seen_labels;
        if (seen) {
            fault(where() + " has " + name + " twice");
        }
        seen = true;
        group.key = targets ? group_key::targets : group_key::labels;
    }

    probe_target target_of(const std::string& text) {
        target_reading reading = read_target(text, default_server_port);
        if (!reading.ok) {
            fault(where() + ", target " + shown(text) + ": " + reading.reason);
        }
        if (!allows_target(reading.target, allowed_)) {
            fault(where() + ", target " + shown(text) + ": not on the allow-list");
        }
        count_target(text.size());
        return std::move(reading.target);
    }

    void label_name(const std::string& name) {
        frame& labels = frames_.back();
        if (!is_label_name(name)) {
            fault(where() + ", label " + shown(name) + ": not a name Prometheus takes");
        }
        if (!labels.names.insert(name).second) {
            fault(where() + ", label " + name + ": given twice");
        }
        labels.label = name;
    }

    void label_value(const std::string& value) {
        frame& labels = frames_.back();
        std::string name = std::move(*labels.label);
        labels.label.reset();
        // Prometheus takes label values in UTF-8 alone.
        if (!is_utf8(value)) {
            fault(where() + ", label " + name + ": a value that is not UTF-8");
        }
        if (name.size() + value.size() > limits_.label_bytes) {
            fault(where() + ", label " + name + ": its name and value are longer than " +
                  std::to_string(limits_.label_bytes) + " bytes, the limit");
        }
        count_bytes(name.size() + value.size());
        labels.labels.emplace_back(std::move(name), value);
    }

    void add_group(server_group group) {
        if (groups_.size() >= limits_.groups) {
            fault("the servers file has more than " + std::to_string(limits_.groups) +
                  " groups, the limit");
        }
        groups_.push_back(std::move(group));
    }

    void count_target(std::size_t bytes) {
        if (++target_count_ > limits_.targets) {
            fault("the servers file lists more than " + std::to_string(limits_.targets) +
                  " targets, the limit");
        }
        count_bytes(bytes);
    }

    void count_bytes(std::size_t bytes) {
        read_bytes_ += bytes;
        if (read_bytes_ > limits_.read_bytes) {
            fault(
                "the servers file's targets and labels, every alias expanded, come to more "
                "than " +
                std::to_string(limits_.read_bytes) + " bytes, the limit");
        }
    }

    const allow_list& allowed_;
    const servers_file_limits& limits_;
    std::vector<server_group>& groups_;
    std::vector<frame> frames_;
    std::unordered_map<YAML::anchor_t, anchored> anchors_;
    std::size_t number_ = 0;  // the group being read, from 1
    std::size_t target_count_ = 0;
    std::size_t read_bytes_ = 0;
    std::optional<std::string> fault_;
};

}  // namespace

bool read_servers_file(std::string_view text, const allow_list& allowed,
                       std::vector<server_group>& groups, std::string& error,
                       const servers_file_limits& limits) {
    groups.clear();
    try {
        if (text.size() > limits.file_bytes) {
            fault("the servers file is larger than " + std::to_string(limits.file_bytes) +
                  " bytes, the limit");
        }
        text_buffer buffer(text);
        std::istream in(&buffer);
        YAML::Parser parser(in);
        servers_reader reader(allowed, limits, groups);
        (void)parser.HandleNextDocument(reader);  // none: no servers yet
        if (reader.fault_found()) {
            fault(*reader.fault_found());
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
