// Small readers of plain text, shared so that every reader of the exporter
// takes spaces and numbers the same way.
#pragma once

#include <charconv>
#include <cmath>
#include <optional>
#include <string_view>

// Spaces and tabs around a header value or a list entry are no part of it.
inline std::string_view trimmed(std::string_view text) {
    while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) {
        text.remove_prefix(1);
    }
    while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) {
        text.remove_suffix(1);
    }
    return text;
}

// Seconds as Prometheus and a person write them ("10", "9.5"), the whole text
// and nothing else. from_chars takes "inf" and "nan" whatever the format, so
// those are refused here; each caller checks its own range. Nothing is
// trimmed: a flag's value has no spaces to lose.
inline std::optional<double> read_decimal_seconds(std::string_view text) {
    double value = 0;
    const auto [end, fault] =
        std::from_chars(text.data(), text.data() + text.size(), value, std::chars_format::fixed);
    if (text.empty() || fault != std::errc() || end != text.data() + text.size() ||
        !std::isfinite(value)) {
        return std::nullopt;
    }
    return value;
}
