// What the process uses, read from the system for the process_* metrics:
// /proc on Linux, the process's own counters on Windows.
#pragma once

#include <optional>

#include "exporter/core/exposition.h"

// Nothing when the system would not tell.
std::optional<process_state> read_process_state();
