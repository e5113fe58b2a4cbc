// The exporter's log on standard error: one line a record, written whole
// from any thread, at and above the level --log.level sets, in the format
// --log.format sets. When standard error is systemd's journal (the stream
// JOURNAL_STREAM names), each line opens with its priority, which the
// journal reads, so that `journalctl -p err` finds the errors.
#pragma once

#include <initializer_list>
#include <string_view>

#include "exporter/core/log_line.h"

void configure_log(log_level least, log_format format);

// Whether a record at `level` is written: callers that would build fields
// for a debug record ask first.
bool logs(log_level level);

void log(log_level level, std::string_view message, std::initializer_list<log_field> fields = {});

// What opens a line of `level` on standard error: its journal priority, or
// nothing when standard error is not the journal. For lines written before
// the log is set up.
const char* line_prefix(log_level level);
