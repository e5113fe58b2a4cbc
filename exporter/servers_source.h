// The servers file in force (--servers.file): read and checked, replaced
// whole by a reading again, never changed in place.
#pragma once

#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "exporter/core/allow_list.h"
#include "exporter/core/servers_file.h"
#include "exporter/file_stamp.h"

using server_list = std::vector<server_group>;

class servers_source {
  public:
    servers_source(std::string file, const allow_list& allowed);

    // Reads the file. On failure the list in force stays, `error` says
    // why, and the outcome is kept for /metrics.
    bool reload(std::string& error);

    // Reads it again when it has changed since the last reading. Returns
    // whether it tried, with `ok` and `error` as reload's.
    bool reload_if_changed(bool& ok, std::string& error);

    std::shared_ptr<const server_list> current() const;
    const std::string& file() const {
        return file_;
    }
    bool last_reload_ok() const;
    std::chrono::system_clock::time_point last_success() const;

  private:
    const std::string file_;
    const allow_list& allowed_;
    mutable std::mutex mutex_;
    std::shared_ptr<const server_list> current_;
    file_stamp stamp_;
    bool last_ok_ = true;
    std::chrono::system_clock::time_point last_success_;
};
