// The exposition writer: escaping, values, and the probe and exporter pages
// as Prometheus reads them.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>

#include "exporter/core/exposition.h"

namespace {

TEST(Exposition, EscapesLabelValuesAndHelp) {
    struct Case {
        std::string raw;
        std::string label;
        std::string help;
    };
    const Case cases[] = {
        {"plain", "plain", "plain"},
        {"a\\b", "a\\\\b", "a\\\\b"},
        {"say \"hi\"", "say \\\"hi\\\"", "say \"hi\""},
        {"two\nlines", "two\\nlines", "two\\nlines"},
        {"\\\"\n", "\\\\\\\"\\n", "\\\\\"\\n"},
        {"tab\tand\rcr", "tab\tand\rcr", "tab\tand\rcr"},
        {"caf\xC3\xA9", "caf\xC3\xA9", "caf\xC3\xA9"},
        {"", "", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.raw);
        EXPECT_EQ(escaped_label_value(c.raw), c.label);
        EXPECT_EQ(escaped_help(c.raw), c.help);
    }
}

TEST(Exposition, WritesValuesPrometheusReadsBack) {
    struct Case {
        double value;
        const char* text;
    };
    const Case cases[] = {
        {0, "0"},
        {1, "1"},
        {0.25, "0.25"},
        {0.000289553, "0.000289553"},
        {1e-9, "1e-09"},
        {12345678.5, "12345678.5"},
        {std::numeric_limits<double>::infinity(), "+Inf"},
        {-std::numeric_limits<double>::infinity(), "-Inf"},
        {std::nan(""), "NaN"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(formatted_value(c.value), c.text);
    }
}

TEST(Exposition, WritesFamiliesAndEscapedSamples) {
    exposition_writer writer;
    writer.family("m", "gauge", "Help with a \\ and\na line feed.");
    writer.sample("m", {}, std::uint64_t{3});
    writer.sample("m", {{"a", "x\"y"}, {"b", "\n"}}, 0.5);
    EXPECT_EQ(writer.take(),
              "# HELP m Help with a \\\\ and\\na line feed.\n"
              "# TYPE m gauge\n"
              "m 3\n"
              "m{a=\"x\\\"y\",b=\"\\n\"} 0.5\n");
}

TEST(ProbePage, ReportsCountsOnlyWhenRead) {
    struct Case {
        status_outcome outcome;
        const char* success;
        bool users;
        bool max_users;
        const char* failure;  // null: no status_query_failure line
    };
    const Case cases[] = {
        {status_outcome::complete, "probe_success 1\n", true, true, nullptr},
        {status_outcome::no_max_user_count, "probe_success 0\n", true, false,
         "status_query_failure{reason=\"no_max_user_count\"} 1\n"},
        {status_outcome::no_user_count, "probe_success 0\n", false, false,
         "status_query_failure{reason=\"no_user_count\"} 1\n"},
        {status_outcome::timed_out, "probe_success 0\n", false, false,
         "status_query_failure{reason=\"timed_out\"} 1\n"},
        {status_outcome::resolve_failed, "probe_success 0\n", false, false,
         "status_query_failure{reason=\"resolve_failed\"} 1\n"},
        {status_outcome::receive_failed, "probe_success 0\n", false, false,
         "status_query_failure{reason=\"receive_failed\"} 1\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(outcome_label(c.outcome));
        probe_report report;
        report.status = {c.outcome, 12, 64};
        report.duration_seconds = 0.125;
        report.age_seconds = 2.5;
        const std::string page = probe_page(report);
        EXPECT_NE(page.find(c.success), std::string::npos) << page;
        EXPECT_NE(page.find("\nprobe_duration_seconds 0.125\n"), std::string::npos) << page;
        EXPECT_NE(page.find("\nstatus_query_result_age_seconds 2.5\n"), std::string::npos) << page;
        EXPECT_EQ(page.find("\nstatus_query_users 12\n") != std::string::npos, c.users) << page;
        EXPECT_EQ(page.find("\nstatus_query_max_users 64\n") != std::string::npos, c.max_users)
            << page;
        EXPECT_EQ(page.find("status_query_failure{") != std::string::npos, c.failure != nullptr);
        if (c.failure != nullptr) {
            EXPECT_NE(page.find(c.failure), std::string::npos) << page;
        }
    }
}

TEST(ExporterPage, CountsEveryOutcomeAProbeCanHave) {
    exporter_state state;
    state.probes[static_cast<int>(status_outcome::timed_out)] = 7;
    state.answers[0] = 9;  // 200
    state.in_flight = 3;
    state.max_in_flight = 4096;
    const std::string page = exporter_page(state, "1.0.0", "1.74.0");
    EXPECT_NE(page.find("status_query_exporter_build_info{version=\"1.0.0\",boost=\"1.74.0\"} 1\n"),
              std::string::npos);
    EXPECT_NE(page.find("status_query_exporter_probes_total{outcome=\"timed_out\"} 7\n"),
              std::string::npos);
    EXPECT_NE(page.find("status_query_exporter_probes_total{outcome=\"complete\"} 0\n"),
              std::string::npos);
    EXPECT_NE(page.find("status_query_exporter_probes_in_flight 3\n"), std::string::npos);
    EXPECT_NE(page.find("status_query_exporter_probes_max_in_flight 4096\n"), std::string::npos);
    EXPECT_NE(page.find("status_query_exporter_http_requests_total{code=\"200\"} 9\n"),
              std::string::npos);
    for (const char* absent : {"\"usage\"", "\"event_not_created\"", "\"event_not_selected\""}) {
        EXPECT_EQ(page.find(absent), std::string::npos) << absent;
    }
}

}  // namespace
