// The pages made from the servers file: /sd, the list in Prometheus's HTTP
// service discovery format, and /, the servers at a glance. Written here
// from plain values, every one escaped for where it goes.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "exporter/core/servers_file.h"
#include "status/outcome.h"

inline constexpr const char* sd_content_type = "application/json";

// [{"targets": ["HOST:PORT", ...], "labels": {"NAME": "VALUE", ...}}, ...]
std::string sd_page(const std::vector<server_group>& groups);

// What the page shows of one server.
struct server_row {
    std::string target;  // HOST:PORT
    std::vector<std::pair<std::string, std::string>> labels;
    // The last result, when there is one.
    bool probed = false;
    status_outcome outcome = status_outcome::timed_out;
    unsigned users = 0;
    unsigned max_users = 0;
    double age_seconds = 0;  // since it ended
};

// A page of every server, refreshing itself every `refresh_seconds`:
// labels, users of max users as a bar, the outcome by name, the result's
// age. Nothing on it comes from elsewhere, no script at all.
std::string status_page(const std::vector<server_row>& rows, unsigned refresh_seconds,
                        std::string_view version);

// `text` for HTML: &, <, >, " and ' as entities; bytes that are no
// UTF-8 as U+FFFD.
std::string html_escaped(std::string_view text);
