// The /sd JSON and the HTML of the servers' page.
#include "exporter/core/server_pages.h"

#include <algorithm>
#include <cstdio>

#include "exporter/core/json_text.h"
#include "exporter/core/target.h"

// Turns probe results and the servers file's groups into finished page texts, each built by
// appending to one string and returned whole, with no I/O and no state kept between calls. JSON
// strings go through append_json_string and caller-supplied text in the HTML through html_escaped.
// For the servers' page, count_row takes each row first and fills the summary while choosing which
// rows to keep, order_rows then sorts and cuts the kept rows, and status_page prints both. The
// summary covers every counted server, so its numbers stay right when rows are left out.
std::string sd_page(const std::vector<server_group>& groups) {
    std::string page = "[";
    for (std::size_t g = 0; g < groups.size(); ++g) {
        page += g == 0 ? "\n  {\"targets\": [" : ",\n  {\"targets\": [";
        for (std::size_t t = 0; t < groups[g].targets.size(); ++t) {
            if (t != 0) {
                page += ", ";
            }
            append_json_string(page, shown_target(groups[g].targets[t]));
        }
        page += "], \"labels\": {";
        for (std::size_t l = 0; l < groups[g].labels.size(); ++l) {
            if (l != 0) {
                page += ", ";
            }
            append_json_string(page, groups[g].labels[l].first);
            page += ": ";
            append_json_string(page, groups[g].labels[l].second);
        }
        page += "}}";
    }
    // With no groups the opening bracket is closed at once, giving [] on one line, which is still
    // a valid empty list.
    page += groups.empty() ? "]\n" : "\n]\n";
    return page;
}

// Both kinds of quote are escaped too, so the result fits inside a quoted attribute such as an
// href as well as between tags.
std::string html_escaped(std::string_view text) {
    std::string out;
    for (std::size_t i = 0; i < text.size();) {
        const auto c = static_cast<unsigned char>(text[i]);
        if (c >= 0x80) {
            const std::size_t length = utf8_length(text, i);
            out += length == 0 ? std::string("&#xfffd;") : std::string(text.substr(i, length));
            // A byte that starts no valid sequence is replaced alone and the scan resumes at the
            // very next byte, so readable text after a broken sequence is kept. Stepping by a
            // length of 0 would loop forever.
            i += length == 0 ? 1 : length;
            continue;
        }
        switch (c) {
            case '&':
                out += "&amp;";
                break;
            case '<':
                out += "&lt;";
                break;
            case '>':
                out += "&gt;";
                break;
            case '"':
                out += "&quot;";
                break;
            case '\'':
                out += "&#39;";
                break;
            default:
                // A control character has nothing to show.
                out += c < 0x20 || c == 0x7F ? std::string("&#xfffd;") : std::string(1, text[i]);
        }
        ++i;
    }
    return out;
}

namespace {

// Each unit is kept until the number in the next one is large enough to read well: 89 gives "89
// s", 600 gives "10 min", 5400 gives "1.5 h" and 172800 gives "2.0 days".
std::string shown_duration(double seconds) {
    char text[32];
    if (seconds < 90) {
        (void)std::snprintf(text, sizeof text, "%.0f s", seconds);
    } else if (seconds < 5400) {
        (void)std::snprintf(text, sizeof text, "%.0f min", seconds / 60);
    } else if (seconds < 172800) {
        (void)std::snprintf(text, sizeof text, "%.1f h", seconds / 3600);
    } else {
        (void)std::snprintf(text, sizeof text, "%.1f days", seconds / 86400);
    }
    return text;
}

// A server never probed is not failing. Counting, sorting and display all ask here, so a row
// cannot be counted as one kind and shown as another.
bool failing(const server_row& row) {
    return row.probed && row.status.outcome != status_outcome::complete;
}

std::string counts_cells(const status_result& counts, bool last_known) {
    const unsigned users = counts.users;
    const unsigned max_users = counts.max_users;
    // Whole percent, rounded down and held to 100 so the fill never outgrows its bar. A maximum of
    // 0 counts as full, which also avoids dividing by zero. 45 of 50 gives 90 and the full colour;
    // 44 of 50 gives 88 and does not.
    const unsigned share = max_users == 0 ? 100 : std::min(100u, users * 100 / max_users);
    return std::string("<td class=\"counts") + (last_known ? " last" : "") + "\">" +
           (last_known ? "last " : "") + std::to_string(users) + " of " +
           std::to_string(max_users) + "</td><td><div class=\"bar" + (share >= 90 ? " full" : "") +
           (last_known ? " last" : "") +
           "\"><div class=\"fill\" style=\"width:" + std::to_string(share) +
           "%\"></div></div></td>";
}

std::string plural(std::size_t count, const char* one, const char* many) {
    return std::to_string(count) + " " + (count == 1 ? one : many);
}

}  // namespace

bool count_row(server_summary& summary, const server_row& row, std::size_t most_rows) {
    // Pending overlaps the other counts: a pending row is also counted below as never probed,
    // failing or answering.
    if (row.pending) {
        ++summary.pending;
    }
    if (!row.probed) {
        ++summary.never_probed;
    } else if (failing(row)) {
        ++summary.failing;
        // Failing rows have a quota apart from the others, so a failing server late in the list is
        // not crowded out by answering ones before it. Up to twice most_rows may be kept in all,
        // which order_rows cuts down. With most_rows 2, three answering rows then a failing one
        // keep two and one; the page shows the failing one and the first answering one.
        if (summary.failing_kept < most_rows) {
            ++summary.failing_kept;
            return true;
        }
        return false;
    } else {
        ++summary.answering;
    }
    if (summary.others_kept < most_rows) {
        ++summary.others_kept;
        return true;
    }
    return false;
}

void order_rows(std::vector<server_row>& rows, std::size_t most_rows) {
    std::stable_sort(rows.begin(), rows.end(), [](const server_row& a, const server_row& b) {
        if (failing(a) != failing(b)) {
            return failing(a);
        }
        // Two rows that are not failing compare equal whatever their down_seconds, and the stable
        // sort then leaves them in the order they came.
        return failing(a) && a.down_seconds > b.down_seconds;
    });
    // Cut only after sorting, so the rows dropped are the last in the page's order.
    if (rows.size() > most_rows) {
        rows.resize(most_rows);
    }
}

std::string status_page(const server_summary& summary, const std::vector<server_row>& rows,
                        unsigned refresh_seconds, std::string_view version,
                        std::string_view links) {
    const std::string path = html_escaped(links);
    // Pending is left out, since those servers are already in one of these three counts.
    const std::size_t total = summary.answering + summary.failing + summary.never_probed;
    std::string page =
        "<!DOCTYPE html>\n<html lang=\"en\"><head><meta charset=\"utf-8\">\n"
        "<meta http-equiv=\"refresh\" content=\"" +
        std::to_string(refresh_seconds) +
        "\">\n<title>Servers - status-query-exporter</title>\n<style>\n"
        "body{font:15px/1.4 sans-serif;margin:2em;color:#222}\n"
        "table{border-collapse:collapse;width:100%}\n"
        "th,td{text-align:left;padding:.4em .8em;border-bottom:1px solid "
        "#ddd;vertical-align:middle}\n"
        ".label{display:inline-block;background:#eef;border-radius:3px;padding:0 .4em;margin:0 "
        ".2em "
        ".2em 0;font-size:90%}\n"
        ".bar{background:#eee;width:12em;height:1em;border-radius:3px;overflow:hidden}\n"
        ".fill{background:#4a8;height:100%}\n.full .fill{background:#d84}\n"
        ".last{color:#888}.bar.last .fill{background:#bbb}\n"
        ".complete{color:#272}.failed{color:#b22}.never{color:#888}\n"
        ".summary span{margin-right:1.2em}\n"
        "</style></head>\n<body>\n<h1>Servers</h1>\n<p class=\"summary\">"
        "<span class=\"answering\">" +
        plural(summary.answering, "server answers", "servers answer") +
        "</span><span class=\"failing\">" +
        plural(summary.failing, "does not answer", "do not answer") +
        "</span><span class=\"never\">" + std::to_string(summary.never_probed) +
        " not probed yet</span></p>\n<p>" + plural(total, "server", "servers") + " listed";
    // The note promises failing servers first, so rows must have been through order_rows.
    if (rows.size() < total) {
        page += "; shown: " + std::to_string(rows.size()) + ", those that do not answer first";
    }
    page += "; the page refreshes every " + std::to_string(refresh_seconds) + " s. <a href=\"" +
            path + "/metrics\">" + path + "/metrics</a> <a href=\"" + path + "/sd\">" + path +
            "/sd</a></p>\n<table>\n<tr><th>Server</th><th>Labels</th><th>Users</th><th></"
            "th><th>Outcome</th>"
            "<th>Result</th></tr>\n";
    for (const server_row& row : rows) {
        page += "<tr class=\"server\"><td class=\"target\">" + html_escaped(row.target) +
                "</td><td class=\"labels\">";
        for (const auto& [name, value] : row.labels) {
            page += "<span class=\"label\">" + html_escaped(name) + "=" + html_escaped(value) +
                    "</span>";
        }
        page += "</td>";
        // Current counts if the last probe completed, else the last known ones in grey, else a
        // dash. Each branch writes two cells, the text and the bar, to stay in line with the
        // table's header.
        if (row.probed && row.status.outcome == status_outcome::complete) {
            page += counts_cells(row.status, false);
        } else if (row.last_good) {
            page += counts_cells(*row.last_good, true);
        } else {
            page += "<td class=\"counts\">-</td><td></td>";
        }
        if (!row.probed) {
            page += "<td class=\"outcome never\">not probed yet</td><td class=\"age\"></td>";
        } else if (failing(row)) {
            page += std::string("<td class=\"outcome failed\">") +
                    outcome_label(row.status.outcome) + "</td><td class=\"age\">down for " +
                    shown_duration(row.down_seconds) + ", last tried " +
                    shown_duration(row.age_seconds) + " ago</td>";
        } else {
            page += std::string("<td class=\"outcome complete\">") +
                    outcome_label(row.status.outcome) + "</td><td class=\"age\">" +
                    shown_duration(row.age_seconds) + " ago</td>";
        }
        page += "</tr>\n";
    }
    page += "</table>\n<p><small>status-query-exporter " + html_escaped(version) +
            "</small></p>\n</body></html>\n";
    return page;
}

// Links use the prefix alone, so they work under whatever host the reader came by, while the
// probe's address is printed in full from own_url for copying elsewhere.
std::string index_page(std::string_view links, std::string_view own_url) {
    const std::string path = html_escaped(links);
    const std::string port = std::to_string(default_server_port);
    std::string page =
        "<!DOCTYPE html>\n"
        "<html><head><meta charset=\"utf-8\"><title>status-query-exporter</title></head>\n"
        "<body><h1>status-query-exporter</h1>\n"
        "<p>Asks servers for their user counts, one status query a probe.</p>\n";
    page += "<ul><li><a href=\"" + path + "/metrics\">" + path +
            "/metrics</a>: the exporter's own metrics</li>\n";
    page += "<li>" + html_escaped(own_url) + "/probe?target=HOST[:PORT]: one probe (port " + port +
            " when left out)</li></ul>\n";
    // A form without a method is sent as GET, so the browser asks for /probe?target= with the
    // typed text, the same query as the line above describes.
    page += "<form action=\"" + path +
            "/probe\"><input name=\"target\" placeholder=\"HOST:" + port +
            "\">\n<button>Probe</button></form>\n</body></html>\n";
    return page;
}
