// The servers file (--servers.file): the list of servers to watch, in the
// file service discovery format Prometheus reads (a YAML or JSON list of
// groups, each with its targets and the labels they carry). Read and
// checked here from its text, with no I/O.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "exporter/core/allow_list.h"
#include "exporter/core/target.h"

struct server_group {
    std::vector<probe_target> targets;                        // as /probe?target= reads them
    std::vector<std::pair<std::string, std::string>> labels;  // name and value
};

// What a servers file may hold: room for the largest lists operators run
// (200,000 targets, each a group of its own with a few labels: some 20 MB)
// and more, and no more than that, so that a careless file cannot take the
// exporter's memory, nor /sd serve far more than the file holds by
// expanding its aliases.
struct servers_file_limits {
    std::size_t file_bytes = std::size_t{32} << 20;
    std::size_t targets = 1'000'000;
    std::size_t groups = 1'000'000;
    std::size_t label_bytes = 4096;  // a label's name and value together
    // The targets' and the labels' text, counted each time it is used:
    // an alias is counted as what it stands for.
    std::size_t read_bytes = std::size_t{64} << 20;
};

// Reads `text` into `groups`. Returns false with `error` (one line, naming
// the group and the target or label at fault, or the limit passed): text
// that is no list of groups, a key other than targets and labels or one
// given twice, a target /probe?target= would refuse or that `allowed`
// refuses, a label name Prometheus would not take or one given twice, a
// label value that is not UTF-8, an alias to something that does not fit
// where it stands, and anything past `limits`. The reading stops at the
// first fault, so a file past a limit costs no more than the limit.
bool read_servers_file(std::string_view text, const allow_list& allowed,
                       std::vector<server_group>& groups, std::string& error,
                       const servers_file_limits& limits = {});
