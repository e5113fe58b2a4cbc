// The /sd JSON and the HTML of the servers' page.
#include "exporter/core/server_pages.h"

#include <cstdio>

#include "exporter/core/json_text.h"
#include "exporter/core/target.h"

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
    page += groups.empty() ? "]\n" : "\n]\n";
    return page;
}

std::string html_escaped(std::string_view text) {
    std::string out;
    for (std::size_t i = 0; i < text.size();) {
        const auto c = static_cast<unsigned char>(text[i]);
        if (c >= 0x80) {
            const std::size_t length = utf8_length(text, i);
            out += length == 0 ? std::string("&#xfffd;") : std::string(text.substr(i, length));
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

std::string shown_age(double seconds) {
    char text[32];
    if (seconds < 90) {
        (void)std::snprintf(text, sizeof text, "%.0f s ago", seconds);
    } else if (seconds < 5400) {
        (void)std::snprintf(text, sizeof text, "%.0f min ago", seconds / 60);
    } else {
        (void)std::snprintf(text, sizeof text, "%.1f h ago", seconds / 3600);
    }
    return text;
}

}  // namespace

std::string status_page(const std::vector<server_row>& rows, unsigned refresh_seconds,
                        std::string_view version) {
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
        ".complete{color:#272}.failed{color:#b22}.never{color:#888}\n"
        "</style></head>\n<body>\n<h1>Servers</h1>\n<p>" +
        std::to_string(rows.size()) + (rows.size() == 1 ? " server" : " servers") +
        "; the page refreshes every " + std::to_string(refresh_seconds) +
        " s. <a href=\"/metrics\">/metrics</a> <a href=\"/sd\">/sd</a></p>\n"
        "<table>\n<tr><th>Server</th><th>Labels</th><th>Users</th><th></th><th>Outcome</th>"
        "<th>Result</th></tr>\n";
    for (const server_row& row : rows) {
        page += "<tr class=\"server\"><td class=\"target\">" + html_escaped(row.target) +
                "</td><td class=\"labels\">";
        for (const auto& [name, value] : row.labels) {
            page += "<span class=\"label\">" + html_escaped(name) + "=" + html_escaped(value) +
                    "</span>";
        }
        page += "</td>";
        const bool counts = row.probed && (row.outcome == status_outcome::complete);
        if (counts) {
            const unsigned share =
                row.max_users == 0 ? 100 : std::min(100u, row.users * 100 / row.max_users);
            page += "<td class=\"counts\">" + std::to_string(row.users) + " of " +
                    std::to_string(row.max_users) + "</td><td><div class=\"bar" +
                    std::string(share >= 90 ? " full" : "") +
                    "\"><div class=\"fill\" style=\"width:" + std::to_string(share) +
                    "%\"></div></div></td>";
        } else {
            page += "<td class=\"counts\">-</td><td></td>";
        }
        if (!row.probed) {
            page += "<td class=\"outcome never\">not probed yet</td><td class=\"age\"></td>";
        } else {
            const bool complete = row.outcome == status_outcome::complete;
            page += std::string("<td class=\"outcome ") + (complete ? "complete" : "failed") +
                    "\">" + outcome_label(row.outcome) + "</td><td class=\"age\">" +
                    shown_age(row.age_seconds) + "</td>";
        }
        page += "</tr>\n";
    }
    page += "</table>\n<p><small>status-query-exporter " + html_escaped(version) +
            "</small></p>\n</body></html>\n";
    return page;
}
