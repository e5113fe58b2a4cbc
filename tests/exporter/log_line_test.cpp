// The log's two formats: the keys and their order, quoting and escaping, the
// time stamp, and bytes that are no UTF-8.
#include "exporter/core/log_line.h"

#include <gtest/gtest.h>

#include <string>

namespace {

// 2026-12-24T04:30:01.234Z
const std::chrono::system_clock::time_point when =
    std::chrono::system_clock::time_point(std::chrono::milliseconds(1798086601234LL));

TEST(LogLine, WritesLogfmtWithValuesQuotedWhereTheyMustBe) {
    struct Case {
        const char* value;
        const char* written;
    };
    const Case cases[] = {
        {"127.0.0.1:10121", "127.0.0.1:10121"},
        {"", "\"\""},
        {"two words", "\"two words\""},
        {"a=b", "\"a=b\""},
        {"say \"hi\"", "\"say \\\"hi\\\"\""},
        {"back\\slash", "back\\slash"},
        {"line\nbreak", "\"line\\nbreak\""},
        {"tab\tand\rreturn", "\"tab\\tand\\rreturn\""},
        {"\x01", "\"\\u0001\""},
        {"gr\xC3\xBC\xC3\x9F", "\"gr\xC3\xBC\xC3\x9F\""},
        {"bad\xC3", "\"bad\xEF\xBF\xBD\""},
        {"\xED\xA0\x80", "\"\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.value);
        EXPECT_EQ(log_line(log_format::logfmt, when, log_level::info, "listening on",
                           {{"address", c.value}}),
                  std::string("ts=2026-12-24T04:30:01.234Z level=info msg=\"listening on\" "
                              "address=") +
                      c.written + "\n");
    }
}

TEST(LogLine, WritesOneJsonObjectALine) {
    EXPECT_EQ(log_line(log_format::json, when, log_level::warn, "a \"quoted\"\nmessage",
                       {{"target", "a\\b"}, {"bytes", "\x7f\xFF"}}),
              "{\"ts\":\"2026-12-24T04:30:01.234Z\",\"level\":\"warn\","
              "\"msg\":\"a \\\"quoted\\\"\\nmessage\",\"target\":\"a\\\\b\","
              "\"bytes\":\"\\u007f\xEF\xBF\xBD\"}\n");
}

TEST(LogLine, ReadsTheNamesTheFlagsTake) {
    log_level level = log_level::info;
    for (const char* name : {"debug", "info", "warn", "error"}) {
        ASSERT_TRUE(read_log_level(name, level)) << name;
        EXPECT_STREQ(log_level_name(level), name);
    }
    log_format format = log_format::logfmt;
    for (const char* name : {"logfmt", "json"}) {
        ASSERT_TRUE(read_log_format(name, format)) << name;
        EXPECT_STREQ(log_format_name(format), name);
    }
    for (const char* wrong : {"", "INFO", "warning", "trace"}) {
        EXPECT_FALSE(read_log_level(wrong, level)) << wrong;
    }
    EXPECT_FALSE(read_log_format("text", format));
}

}  // namespace
