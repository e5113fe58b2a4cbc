// The pages made from the servers file: /sd, the list in Prometheus's HTTP
// service discovery format, and /, the servers at a glance; and / without a
// servers file, the index. Written here from plain values, every one
// escaped for where it goes; each link starts with the link prefix
// (`links`: "" at the root, else "/PATH"), so that it leads through a
// reverse proxy.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "exporter/core/servers_file.h"
#include "status/status_protocol.h"

inline constexpr const char* sd_content_type = "application/json";

// [{"targets": ["HOST:PORT", ...], "labels": {"NAME": "VALUE", ...}}, ...]
std::string sd_page(const std::vector<server_group>& groups);

// What the page shows of one server.
struct server_row {
    std::string target;  // HOST:PORT
    std::vector<std::pair<std::string, std::string>> labels;
    bool probed = false;
    status_result status;    // the last result, when probed
    double age_seconds = 0;  // since the query of that result left
    bool pending = false;    // never probed yet, or a refresh is under way
    // While it does not answer: since its first failure, and its last counts
    // when it answered before.
    double down_seconds = 0;
    std::optional<status_result> last_good;
};

// The servers at a glance, every listed one counted, and how many rows of
// each kind are kept for the page.
struct server_summary {
    std::size_t answering = 0;
    std::size_t failing = 0;
    std::size_t never_probed = 0;
    std::size_t pending = 0;
    std::size_t failing_kept = 0;
    std::size_t others_kept = 0;
};

// Counts `row` (its target and labels not needed yet) and tells whether to
// keep it for the page: the first `most_rows` failing servers, and the
// first `most_rows` of the others, in the list's order.
bool count_row(server_summary& summary, const server_row& row, std::size_t most_rows);

// The kept rows in the page's order, at most `most_rows`: the servers that
// do not answer first, the longest down first, then the others as listed.
void order_rows(std::vector<server_row>& rows, std::size_t most_rows);

// The page, refreshing itself every `refresh_seconds`: the summary, then a
// row a server with its labels, users of max users as a bar, the outcome by
// name, the result's age, and for a server that does not answer how long it
// has not and its last counts, and links to /metrics and /sd. Nothing on it
// comes from elsewhere, no script at all.
std::string status_page(const server_summary& summary, const std::vector<server_row>& rows,
                        unsigned refresh_seconds, std::string_view version, std::string_view links);

// The index without a servers file: a link to /metrics, the probe's URL
// under `own_url` (the exporter as reached from outside) and a form that
// runs one.
std::string index_page(std::string_view links, std::string_view own_url);

// `text` for HTML: &, <, >, " and ' as entities; bytes that are no
// UTF-8 as U+FFFD.
std::string html_escaped(std::string_view text);
