// A command run in a network and mount namespace made for the test: loopback
// up and nothing else, no way off the machine, and the test's own files
// mounted over system files such as /etc/resolv.conf, /etc/nsswitch.conf and
// /etc/hosts. The test makes its sockets inside (stub name servers on port
// 53, a server to query) before the command starts.
#pragma once

#include <sys/types.h>

#include <functional>
#include <string>
#include <vector>

#include "support/child_process.h"

struct MountedFile {
    std::string path;  // a file the system has; missing ones are passed over
    std::string contents;
};

// Why no such namespace can be made here, or empty when one can.
std::string isolation_unavailable();

class IsolatedCommand {
  public:
    IsolatedCommand() = default;
    // A child still running is killed and reaped; the files are removed.
    ~IsolatedCommand();
    IsolatedCommand(const IsolatedCommand&) = delete;
    IsolatedCommand& operator=(const IsolatedCommand&) = delete;

    // Forks a child that makes the namespace and the mounts, then waits to
    // become `argv`. Returns false with `error` (the child's own reason when
    // it got that far).
    bool prepare(const std::vector<std::string>& argv, const std::vector<MountedFile>& files,
                 std::string& error);

    // Runs `work` on a thread inside the namespace: the sockets it makes
    // belong there, wherever they are used afterwards.
    bool inside(const std::function<void()>& work, std::string& error);

    // The child becomes the command, its standard output and error on pipes.
    bool start(std::string& error);

    // The running command, for finish_tool or reading its output.
    ChildProcess& process() {
        return process_;
    }

  private:
    std::vector<std::string> made_files_;
    std::string directory_;
    int channel_ = -1;
    ChildProcess process_;
};

// A UDP socket bound to `ip` and `port` in the calling thread's network
// namespace, or -1.
int bound_udp_socket(const char* ip, unsigned short port);
