// The servers file's readings.
#include "exporter/servers_source.h"

#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>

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
        std::ostringstream text;
        text << in.rdbuf();
        ok = read_servers_file(text.str(), allowed_, *fresh, error);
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
