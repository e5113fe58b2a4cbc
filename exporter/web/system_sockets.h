// What differs by system for the web side's sockets; a body for each in
// system_sockets_linux.cpp and system_sockets_windows.cpp.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "exporter/core/asio.h"

// Lets a restarted exporter take its port while old connections linger;
// nothing on Windows, which gives the option another meaning (sharing the
// port).
void let_restart_take_port(boost::asio::ip::tcp::acceptor& acceptor,
                           boost::system::error_code& error);

// systemd's socket activation: the listening TCP sockets systemd passed
// (LISTEN_FDS from descriptor 3, for the process LISTEN_PID names) become
// acceptors on `io`. Returns false with `error` when there are none or one
// is no listening TCP socket; none is kept then. Linux only.
bool take_systemd_sockets(boost::asio::io_context& io,
                          std::vector<std::unique_ptr<boost::asio::ip::tcp::acceptor>>& acceptors,
                          std::string& error);
