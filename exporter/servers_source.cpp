// The servers file's readings.
#include "exporter/servers_source.h"

#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>

servers_source::servers_source(std::string file, const allow_list& allowed)
    : file_(std::move(file)), allowed_(allowed), current_(std::make_shared<const server_list>()) {}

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
    stamp_ = seen;
    last_ok_ = ok;
    if (ok) {
        current_ = std::move(fresh);
        last_success_ = std::chrono::system_clock::now();
    }
    return ok;
}

bool servers_source::reload_if_changed(bool& ok, std::string& error) {
    {
        const std::lock_guard<std::mutex> held(mutex_);
        if (stamp_of(file_) == stamp_) {
            return false;
        }
    }
    ok = reload(error);
    return true;
}

std::shared_ptr<const server_list> servers_source::current() const {
    const std::lock_guard<std::mutex> held(mutex_);
    return current_;
}

bool servers_source::last_reload_ok() const {
    const std::lock_guard<std::mutex> held(mutex_);
    return last_ok_;
}

std::chrono::system_clock::time_point servers_source::last_success() const {
    const std::lock_guard<std::mutex> held(mutex_);
    return last_success_;
}
