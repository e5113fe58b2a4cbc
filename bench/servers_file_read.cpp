// The servers file's reader on lists of the sizes operators run, made here:
//
//   servers-file-read SHAPE
//       one-group: 200,000 targets in one group; groups: 200,000 groups of
//       one target with three labels each (some 20 MB); aliases: one label
//       of 4000 bytes given again by 20,000 aliases. Reads the list once
//       and prints one line:
//         shape=S bytes=N taken=0|1 groups=N ms=T text_rss_kb=A peak_rss_kb=B
//       text_rss_kb is the peak resident memory with the text made, before
//       the reading; peak_rss_kb after it.
#include <sys/resource.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "exporter/core/servers_file.h"

namespace {

long peak_rss_kb() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return usage.ru_maxrss;
}

std::string address(int i) {
    return "10." + std::to_string(i >> 16) + "." + std::to_string((i >> 8) & 255) + "." +
           std::to_string(i & 255);
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "Usage: %s one-group|groups|aliases\n", argv[0]);
        return 2;
    }
    const std::string shape = argv[1];
    std::string text;
    if (shape == "one-group") {
        text = "- targets:\n";
        for (int i = 0; i < 200000; ++i) {
            text += "  - " + address(i) + ":5121\n";
        }
        text += "  labels: {site: eu}\n";
    } else if (shape == "groups") {
        for (int i = 0; i < 200000; ++i) {
            text += "- targets: [\"server" + std::to_string(i) +
                    ".example.org:27960\"]\n  labels: {site: eu-west, game: quake3, owner: team-" +
                    std::to_string(i % 100) + "}\n";
        }
    } else if (shape == "aliases") {
        text = "- labels: {big: &big " + std::string(4000, 'x') + "}\n";
        for (int i = 0; i < 20000; ++i) {
            text += "- targets: [a:1]\n  labels: {big: *big}\n";
        }
    } else {
        std::fprintf(stderr, "no shape %s\n", shape.c_str());
        return 2;
    }
    const long text_rss = peak_rss_kb();
    std::vector<server_group> groups;
    std::string error;
    const auto began = std::chrono::steady_clock::now();
    const bool taken = read_servers_file(text, allow_list{}, groups, error);
    const double ms =
        std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - began).count();
    std::printf("shape=%s bytes=%zu taken=%d groups=%zu ms=%.0f text_rss_kb=%ld peak_rss_kb=%ld\n",
                shape.c_str(), text.size(), taken ? 1 : 0, groups.size(), ms, text_rss,
                peak_rss_kb());
    return 0;
}
