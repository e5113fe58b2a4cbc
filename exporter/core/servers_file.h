// The servers file (--servers.file): the list of servers to watch, in the
// file service discovery format Prometheus reads (a YAML or JSON list of
// groups, each with its targets and the labels they carry). Read and
// checked here from its text, with no I/O.
#pragma once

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

// Reads `text` into `groups`. Returns false with `error` (one line, naming
// the group and the target or label at fault): text that is no list of
// groups, a key other than targets and labels, a target /probe?target=
// would refuse or that `allowed` refuses by itself, a label name Prometheus
// would not take.
bool read_servers_file(std::string_view text, const allow_list& allowed,
                       std::vector<server_group>& groups, std::string& error);
