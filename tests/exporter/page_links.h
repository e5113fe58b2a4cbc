// What the unit and end-to-end tests read of a page's links: every href and
// form action, as written.
#pragma once

#include <string>
#include <vector>

// The hrefs of `page`, then its form actions, each in order.
inline std::vector<std::string> links_of(const std::string& page) {
    std::vector<std::string> links;
    for (const std::string attribute : {" href=\"", " action=\""}) {
        for (std::size_t at = page.find(attribute); at != std::string::npos;
             at = page.find(attribute, at + 1)) {
            const std::size_t start = at + attribute.size();
            links.push_back(page.substr(start, page.find('"', start) - start));
        }
    }
    return links;
}
