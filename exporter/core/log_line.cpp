// The two line formats, their quoting and escaping, and the time stamp.
#include "exporter/core/log_line.h"

#include <cstdio>
#include <ctime>

namespace {

constexpr const char* level_names[] = {"debug", "info", "warn", "error"};
constexpr const char* format_names[] = {"logfmt", "json"};
constexpr const char* replacement = "\xEF\xBF\xBD";  // U+FFFD

// The length of the UTF-8 sequence that starts `text` at `at`, or 0 when the
// bytes there are no well-formed sequence (overlong forms and surrogates
// included).
std::size_t utf8_length(std::string_view text, std::size_t at) {
    const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[at + i]); };
    const unsigned char lead = byte(0);
    std::size_t length = 0;
    unsigned low = 0x80;
    unsigned high = 0xBF;
    if (lead >= 0xC2 && lead <= 0xDF) {
        length = 2;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        length = 3;
        low = lead == 0xE0 ? 0xA0 : 0x80;
        high = lead == 0xED ? 0x9F : 0xBF;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        length = 4;
        low = lead == 0xF0 ? 0x90 : 0x80;
        high = lead == 0xF4 ? 0x8F : 0xBF;
    } else {
        return 0;
    }
    if (at + length > text.size() || byte(1) < low || byte(1) > high) {
        return 0;
    }
    for (std::size_t i = 2; i < length; ++i) {
        if (byte(i) < 0x80 || byte(i) > 0xBF) {
            return 0;
        }
    }
    return length;
}

void append_hex_escape(std::string& out, unsigned char c) {
    char escaped[8];
    (void)std::snprintf(escaped, sizeof escaped, "\\u%04x", c);
    out += escaped;
}

// Appends `value` as a string inside double quotes: backslash, double quote
// and the control characters escaped (\n, \r, \t, else \u00XX), UTF-8 kept,
// every other byte U+FFFD. Both formats read such a string the same way.
void append_quoted(std::string& out, std::string_view value) {
    out += '"';
    for (std::size_t i = 0; i < value.size();) {
        const auto c = static_cast<unsigned char>(value[i]);
        if (c >= 0x80) {
            const std::size_t length = utf8_length(value, i);
            if (length == 0) {
                out += replacement;
                ++i;
            } else {
                out.append(value.substr(i, length));
                i += length;
            }
            continue;
        }
        switch (c) {
            case '"':
                out += "\\\"";
                break;
            case '\\':
                out += "\\\\";
                break;
            case '\n':
                out += "\\n";
                break;
            case '\r':
                out += "\\r";
                break;
            case '\t':
                out += "\\t";
                break;
            default:
                if (c < 0x20 || c == 0x7F) {
                    append_hex_escape(out, c);
                } else {
                    out += static_cast<char>(c);
                }
        }
        ++i;
    }
    out += '"';
}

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
        append_quoted(out, value);
    }
}

std::string timestamp(std::chrono::system_clock::time_point when) {
    const auto since = when.time_since_epoch();
    const auto seconds = std::chrono::floor<std::chrono::seconds>(since);
    const auto millis =
        std::chrono::duration_cast<std::chrono::milliseconds>(since - seconds).count();
    const std::time_t whole = static_cast<std::time_t>(seconds.count());
    std::tm utc{};
#ifdef _WIN32
    gmtime_s(&utc, &whole);
#else
    gmtime_r(&whole, &utc);
#endif
    char text[64];  // room for any int the fields could hold
    (void)std::snprintf(text, sizeof text, "%04d-%02d-%02dT%02d:%02d:%02d.%03dZ",
                        utc.tm_year + 1900, utc.tm_mon + 1, utc.tm_mday, utc.tm_hour, utc.tm_min,
                        utc.tm_sec, static_cast<int>(millis));
    return text;
}

}  // namespace

std::string log_line(log_format format, std::chrono::system_clock::time_point when, log_level level,
                     std::string_view message, std::initializer_list<log_field> fields) {
    std::string line;
    const std::string ts = timestamp(when);
    if (format == log_format::json) {
        line = "{\"ts\":\"" + ts + "\",\"level\":\"" + log_level_name(level) + "\",\"msg\":";
        append_quoted(line, message);
        for (const log_field& field : fields) {
            line += ',';
            append_quoted(line, field.key);
            line += ':';
            append_quoted(line, field.value);
        }
        line += "}\n";
        return line;
    }
    line = "ts=" + ts + " level=" + log_level_name(level) + " msg=";
    append_quoted(line, message);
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
