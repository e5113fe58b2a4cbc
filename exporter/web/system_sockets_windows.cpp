// The web side's sockets on Windows, which has neither the meaning of
// SO_REUSEADDR the exporter wants nor systemd.
#include "exporter/web/system_sockets.h"

using boost::asio::ip::tcp;

void let_restart_take_port(tcp::acceptor&, boost::system::error_code&) {}

bool take_systemd_sockets(boost::asio::io_context&, std::vector<std::unique_ptr<tcp::acceptor>>&,
                          std::string& error) {
    error = "--web.systemd-socket is for Linux";
    return false;
}
