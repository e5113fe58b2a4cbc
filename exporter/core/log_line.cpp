// The two line formats, their quoting and escaping, and the time stamp.
#include "exporter/core/log_line.h"

#include "exporter/core/json_text.h"

#include <cstdio>

namespace {

constexpr const char* level_names[] = {"debug", "info", "warn", "error"};
constexpr const char* format_names[] = {"logfmt", "json"};
constexpr const char* priority_prefixes[] = {"<7>", "<6>", "<4>", "<3>"};
// logfmt quotes a value that is empty or holds a space, '=', '"', a control
// character or any byte above ASCII; the rest goes bare.
void append_logfmt_value(std::string& out, std::string_view value) {
    bool bare = !value.empty();
    for (const char c : value) {
        const auto byte = static_cast<unsigned char>(c);
        bare = bare && byte > ' ' && byte < 0x7F && c != '=' && c != '"';
    }
    if (bare) {
        out.append(value);
    } else {
        append_json_string(out, value);
    }
}

std::string timestamp(std::chrono::system_clock::time_point when) {
    using namespace std::chrono;
    const auto millis = floor<milliseconds>(when.time_since_epoch());
    const auto days_since = floor<days>(millis);
    const year_month_day date{sys_days{days_since}};
    const hh_mm_ss time{millis - days_since};
    char text[64];  // room for any int the fields could hold
    (void)std::snprintf(
        text, sizeof text, "%04d-%02u-%02uT%02d:%02d:%02d.%03dZ", static_cast<int>(date.year()),
        static_cast<unsigned>(date.month()), static_cast<unsigned>(date.day()),
        static_cast<int>(time.hours().count()), static_cast<int>(time.minutes().count()),
        static_cast<int>(time.seconds().count()), static_cast<int>(time.subseconds().count()));
    return text;
}

}  // namespace

std::string log_line(log_format format, std::chrono::system_clock::time_point when, log_level level,
                     std::string_view message, std::initializer_list<log_field> fields) {
    std::string line;
    const std::string ts = timestamp(when);
    if (format == log_format::json) {
        line = "{\"ts\":\"" + ts + "\",\"level\":\"" + log_level_name(level) + "\",\"msg\":";
        append_json_string(line, message);
        for (const log_field& field : fields) {
            line += ',';
            append_json_string(line, field.key);
            line += ':';
            append_json_string(line, field.value);
        }
        line += "}\n";
        return line;
    }
    line = "ts=" + ts + " level=" + log_level_name(level) + " msg=";
    append_json_string(line, message);
    for (const log_field& field : fields) {
        line += ' ';
        line.append(field.key);
        line += '=';
        append_logfmt_value(line, field.value);
    }
    line += '\n';
    return line;
}

bool read_log_level(std::string_view text, log_level& level) {
    for (int i = 0; i < 4; ++i) {
        if (text == level_names[i]) {
            level = static_cast<log_level>(i);
            return true;
        }
    }
    return false;
}

bool read_log_format(std::string_view text, log_format& format) {
    for (int i = 0; i < 2; ++i) {
        if (text == format_names[i]) {
            format = static_cast<log_format>(i);
            return true;
        }
    }
    return false;
}

const char* log_level_name(log_level level) {
    return level_names[static_cast<int>(level)];
}

const char* log_format_name(log_format format) {
    return format_names[static_cast<int>(format)];
}

const char* journal_priority_prefix(log_level level) {
    return priority_prefixes[static_cast<int>(level)];
}
