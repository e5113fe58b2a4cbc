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

// A whole number of decimal digits that fits `value`, and nothing else.
inline bool read_whole_number(std::string_view text, unsigned& value) {
    unsigned read = 0;
    const auto [end, fault] = std::from_chars(text.data(), text.data() + text.size(), read);
    if (text.empty() || fault != std::errc() || end != text.data() + text.size()) {
        return false;
    }
    value = read;
    return true;
}

// A duration as Go writes one and Prometheus's exporters read it ("1s",
// "500ms", "1m30s", "1.5h"; units ns, us, ms, s, m, h; "0" alone), in
// seconds. No sign: nothing here runs backwards.
inline std::optional<double> read_go_duration(std::string_view text) {
    if (text == "0") {
        return 0.0;
    }
    struct unit {
        std::string_view name;
        double seconds;
    };
    constexpr unit units[] = {{"ns", 1e-9}, {"us", 1e-6}, {"\xC2\xB5s", 1e-6}, {"ms", 1e-3},
                              {"s", 1},     {"m", 60},    {"h", 3600}};
    double total = 0;
    bool any = false;
    while (!text.empty()) {
        std::size_t digits = 0;
        while (digits < text.size() &&
               ((text[digits] >= '0' && text[digits] <= '9') || text[digits] == '.')) {
            ++digits;
        }
        const std::optional<double> number = read_decimal_seconds(text.substr(0, digits));
        if (!number) {
            return std::nullopt;
        }
        text.remove_prefix(digits);
        const unit* found = nullptr;
        for (const unit& u : units) {
            // The longest unit that fits: "ms" before "m".
            if (text.substr(0, u.name.size()) == u.name &&
                (found == nullptr || u.name.size() > found->name.size())) {
                found = &u;
            }
        }
        if (found == nullptr) {
            return std::nullopt;
        }
        text.remove_prefix(found->name.size());
        total += *number * found->seconds;
        any = true;
    }
    if (!any || !std::isfinite(total)) {
        return std::nullopt;
    }
    return total;
}
