// What the exporter reads again while it runs: the web configuration
// (--web.config.file) and the servers file (--servers.file). Read again on
// SIGHUP, on POST /-/reload, and when a file or one the web configuration
// names has changed (looked at every two seconds). A reading that fails
// keeps what was read before it, says so in the log and in /metrics.
#pragma once

#include <utility>  // Boost 1.74's Asio headers use std::exchange without it

#include <boost/asio/io_context.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/steady_timer.hpp>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "exporter/core/flags.h"
#include "exporter/handler.h"

class reloads {
  public:
    reloads(const exporter_options& options, server_board& board);

    // The first reading of every file. Returns false with `error`: the
    // exporter does not start on a file it cannot read.
    bool load(std::string& error);

    // Hands the handlers what they need of the files, and what /-/reload
    // calls.
    void share(shared_services& services);

    // SIGHUP and the watch for changes, on `io`.
    void watch(boost::asio::io_context& io);

    // Reads every file again. Returns false with the reasons.
    bool reload(std::string& error);

  private:
    void look_again();
    std::vector<config_state> states() const;

    std::mutex reloading_;
    std::unique_ptr<web_settings_source> web_;
    password_checker passwords_;
    std::unique_ptr<servers_source> servers_;
    server_board& board_;
    std::unique_ptr<boost::asio::signal_set> hangup_;
    std::unique_ptr<boost::asio::steady_timer> timer_;
};
