// The web side's sockets on Linux: SO_REUSEADDR and systemd's sockets.
#include "exporter/web/system_sockets.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>

#include "exporter/core/text_reading.h"

using boost::asio::ip::tcp;

// Readies listening sockets: address reuse is set on an acceptor handed in, or descriptors
// inherited from systemd are checked one by one and wrapped as acceptors. The second is all or
// nothing, and on success it removes the LISTEN_ variables, so a later call finds none.
void let_restart_take_port(tcp::acceptor& acceptor, boost::system::error_code& error) {
    acceptor.set_option(tcp::acceptor::reuse_address(true), error);
}

bool take_systemd_sockets(boost::asio::io_context& io,
                          std::vector<std::unique_ptr<tcp::acceptor>>& acceptors,
                          std::string& error) {
    const char* pid = std::getenv("LISTEN_PID");
    const char* count = std::getenv("LISTEN_FDS");
    unsigned sockets = 0;
    // The null checks come first, as the comparison reads `pid`. Matching it against getpid()
    // turns down variables inherited from a parent process.
    if (pid == nullptr || count == nullptr || std::to_string(getpid()) != pid ||
        !read_whole_number(count, sockets) || sockets == 0) {
        error =
            "--web.systemd-socket: systemd passed this process no sockets (LISTEN_PID, "
            "LISTEN_FDS)";
        return false;
    }
    for (unsigned i = 0; i < sockets; ++i) {
        // The passed descriptors follow the three standard streams: LISTEN_FDS=2 gives 3 and 4.
        const int fd = 3 + static_cast<int>(i);
        int type = 0;
        int listening = 0;
        socklen_t length = sizeof type;
        sockaddr_storage address{};
        socklen_t address_length = sizeof address;
        if (getsockopt(fd, SOL_SOCKET, SO_TYPE, &type, &length) != 0 || type != SOCK_STREAM ||
            getsockopt(fd, SOL_SOCKET, SO_ACCEPTCONN, &listening, &length) != 0 || listening == 0 ||
            getsockname(fd, reinterpret_cast<sockaddr*>(&address), &address_length) != 0 ||
            (address.ss_family != AF_INET && address.ss_family != AF_INET6)) {
            error = "--web.systemd-socket: descriptor " + std::to_string(fd) +
                    " is no listening TCP socket";
            // Destroying the acceptors closes the descriptors already taken over. The whole vector
            // is emptied, with anything it held before the call.
            acceptors.clear();
            return false;
        }
        (void)fcntl(fd, F_SETFD, FD_CLOEXEC);
        acceptors.push_back(std::make_unique<tcp::acceptor>(
            io, address.ss_family == AF_INET ? tcp::v4() : tcp::v6(), fd));
    }
    // Not for any process the exporter may start.
    (void)unsetenv("LISTEN_PID");
    (void)unsetenv("LISTEN_FDS");
    (void)unsetenv("LISTEN_FDNAMES");
    return true;
}
