// The servers file's readings.
#include "exporter/config/servers_source.h"

#include <cerrno>
#include <cstring>
#include <fstream>

servers_source::servers_source(std::string file, const allow_list& allowed)
    : watched_file(std::make_shared<const server_list>()),
      file_(std::move(file)),
      allowed_(allowed) {}

bool servers_source::reload(std::string& error) {
    error.clear();
    const file_stamp seen = stamp_of(file_);
    errno = 0;
    std::ifstream in(file_, std::ios::binary);
    auto fresh = std::make_shared<server_list>();
    bool ok = false;
    if (!in) {
        error = file_ + ": " + (errno != 0 ? std::strerror(errno) : "cannot open it");
    } else {
        // No more than a chunk past the limit: enough for the reading to
        // refuse it, whatever the file's size.
        const servers_file_limits limits;
        std::string text;
        char chunk[65536];
        while (text.size() <= limits.file_bytes && in.read(chunk, sizeof chunk).gcount() > 0) {
            text.append(chunk, static_cast<std::size_t>(in.gcount()));
        }
        ok = read_servers_file(text, allowed_, *fresh, error, limits);
        if (!ok) {
            error = file_ + ": " + error;
        }
    }
    const std::lock_guard<std::mutex> held(mutex_);
    // Stamped before the reading, so that a change made during it is seen.
    stamp_ = seen;
    record(ok ? std::move(fresh) : nullptr);
    return ok;
}

bool servers_source::changed() const {
    const std::lock_guard<std::mutex> held(mutex_);
    return stamp_of(file_) != stamp_;
}
