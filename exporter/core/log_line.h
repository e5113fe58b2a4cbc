// One log line in the conventions of Prometheus's exporters: logfmt
// (ts=... level=... msg="..." key=value) or JSON, one object a line, the time
// in RFC 3339 form, UTC, to the millisecond.
#pragma once

#include <chrono>
#include <initializer_list>
#include <string>
#include <string_view>

enum class log_level { debug, info, warn, error };
enum class log_format { logfmt, json };

struct log_field {
    std::string_view key;
    std::string_view value;
};

// The line for one record, its line feed included. Values are quoted and
// escaped as each format needs; bytes that are no UTF-8 become U+FFFD.
std::string log_line(log_format format, std::chrono::system_clock::time_point when, log_level level,
                     std::string_view message, std::initializer_list<log_field> fields);

// The names --log.level and --log.format take ("debug", "info", "warn",
// "error"; "logfmt", "json"). Return false for any other.
bool read_log_level(std::string_view text, log_level& level);
bool read_log_format(std::string_view text, log_format& format);
const char* log_level_name(log_level level);

// The syslog priority that opens a line read by systemd's journal ("<3>"
// for error, "<4>" warn, "<6>" info, "<7>" debug), which files it under
// that priority and drops the prefix.
const char* journal_priority_prefix(log_level level);
const char* log_format_name(log_format format);
