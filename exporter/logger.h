// The exporter's log on standard error: one line a record, written whole
// from any thread, at and above the level --log.level sets, in the format
// --log.format sets.
#pragma once

#include <initializer_list>
#include <string_view>

#include "exporter/core/log_line.h"

void configure_log(log_level least, log_format format);

// Whether a record at `level` is written: callers that would build fields
// for a debug record ask first.
bool logs(log_level level);

void log(log_level level, std::string_view message, std::initializer_list<log_field> fields = {});
