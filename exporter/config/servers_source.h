// The servers file in force (--servers.file): read and checked, replaced
// whole by a reading again, never changed in place.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "exporter/config/file_stamp.h"
#include "exporter/config/watched_file.h"
#include "exporter/core/allow_list.h"
#include "exporter/core/servers_file.h"

using server_list = std::vector<server_group>;

class servers_source : public watched_file<server_list> {
  public:
    servers_source(std::string file, const allow_list& allowed);

    bool reload(std::string& error) override;

    const std::string& file() const {
        return file_;
    }

  private:
    bool changed() const override;

    const std::string file_;
    const allow_list& allowed_;
    file_stamp stamp_;  // as it was when last read
};
