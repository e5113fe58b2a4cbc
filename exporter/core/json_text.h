// A JSON string from any bytes: what the JSON log and the service discovery
// page write every text with; and the reading of UTF-8 they need.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

// The length of the UTF-8 sequence that starts `text` at `at`, or 0 when the
// bytes there are no well-formed sequence (overlong forms and surrogates
// included).
std::size_t utf8_length(std::string_view text, std::size_t at);

// Appends `value` inside double quotes: backslash, double quote and the
// control characters escaped (\n, \r, \t, else \u00XX), UTF-8 kept, every
// other byte U+FFFD. logfmt reads such a string the same way.
void append_json_string(std::string& out, std::string_view value);
