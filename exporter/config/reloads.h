// What the exporter reads again while it runs: the web configuration
// (--web.config.file) and the servers file (--servers.file). Read again when
// asked (SIGHUP, POST /-/reload) and when a file or one the web
// configuration names has changed (looked at every two seconds). A reading
// that fails keeps what was read before it, says so in the log and in
// /metrics.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "exporter/config/servers_source.h"
#include "exporter/config/web_settings.h"
#include "exporter/core/asio.h"
#include "exporter/core/exposition.h"
#include "exporter/core/flags.h"

class reloads {
  public:
    // `servers_read`, when given, is told each list read in force.
    explicit reloads(const exporter_options& options,
                     std::function<void(const server_list&)> servers_read = nullptr);

    // The first reading of every file. Returns false with `error`: the
    // exporter does not start on a file it cannot read.
    bool load(std::string& error);

    // The watch for changes, on `io`.
    void watch(boost::asio::io_context& io);

    // Reads every file again. Returns false with the reasons.
    bool reload(std::string& error);

    // The files in force; null when not configured.
    web_settings_source* web() const {
        return web_.get();
    }
    servers_source* servers() const {
        return servers_.get();
    }

    // How each file's last reading went, for /metrics.
    std::vector<config_state> states() const;

  private:
    void look_again();
    void servers_in_force();

    std::mutex reloading_;
    std::unique_ptr<web_settings_source> web_;
    std::unique_ptr<servers_source> servers_;
    std::function<void(const server_list&)> servers_read_;
    std::unique_ptr<boost::asio::steady_timer> timer_;
};
