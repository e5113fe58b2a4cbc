// The isolated child: fork, unshare, mounts, loopback, then exec when the
// test says so; and the test's way into the child's network namespace.
#include "support/network_namespace.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <net/if.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <thread>

namespace {

// In the child between fork and exec: says what failed to the parent and ends.
[[noreturn]] void fail_setup(int channel, const char* step) {
    char message[256];
    const int length =
        std::snprintf(message, sizeof message, "could not %s: %s", step, std::strerror(errno));
    (void)send(channel, message, static_cast<std::size_t>(std::max(length, 0)), MSG_NOSIGNAL);
    _exit(1);
}

bool bring_loopback_up() {
    const int control = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    ifreq request{};
    std::strncpy(request.ifr_name, "lo", IFNAMSIZ - 1);
    bool up = control >= 0 && ioctl(control, SIOCGIFFLAGS, &request) == 0;
    request.ifr_flags = static_cast<short>(request.ifr_flags | IFF_UP);
    up = up && ioctl(control, SIOCSIFFLAGS, &request) == 0;
    close(control);
    return up;
}

struct Mount {
    const char* source;
    const char* target;
};

// The child. Nothing here allocates: the parent's other threads may have held
// the allocator's lock at the fork.
[[noreturn]] void isolate_and_wait(int channel, const Mount* mounts, std::size_t count, int out_fd,
                                   int err_fd, char** argv) {
    if (unshare(CLONE_NEWNET | CLONE_NEWNS) != 0) {
        fail_setup(channel, "make a network and mount namespace");
    }
    // Nothing mounted here may show outside.
    if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
        fail_setup(channel, "make the mounts private");
    }
    for (std::size_t i = 0; i < count; ++i) {
        if (mount(mounts[i].source, mounts[i].target, nullptr, MS_BIND, nullptr) != 0) {
            fail_setup(channel, "mount a file of the test's over a system file");
        }
    }
    if (!bring_loopback_up()) {
        fail_setup(channel, "bring up loopback in the namespace");
    }
    if (send(channel, "ok", 2, MSG_NOSIGNAL) != 2) {
        _exit(1);
    }
    char go = 0;
    if (recv(channel, &go, 1, 0) != 1) {
        _exit(1);
    }
    // Settings in the environment would override the files.
    unsetenv("RES_OPTIONS");
    unsetenv("LOCALDOMAIN");
    unsetenv("HOSTALIASES");
    const int null_fd = open("/dev/null", O_RDONLY);
    dup2(null_fd, STDIN_FILENO);
    dup2(out_fd, STDOUT_FILENO);
    dup2(err_fd, STDERR_FILENO);
    execvp(argv[0], argv);
    _exit(127);
}

}  // namespace

std::string isolation_unavailable() {
    if (geteuid() != 0) {
        return "making a network and mount namespace needs root";
    }
    if (access("/etc/resolv.conf", F_OK) != 0) {
        return "no /etc/resolv.conf to mount over";
    }
    return {};
}

int bound_udp_socket(const char* ip, unsigned short port) {
    const int made = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    if (made >= 0 &&
        (inet_pton(AF_INET, ip, &address.sin_addr) != 1 ||
         bind(made, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0)) {
        close(made);
        return -1;
    }
    return made;
}

IsolatedCommand::~IsolatedCommand() {
    if (channel_ >= 0) {
        close(channel_);
    }
    if (process_.pid > 0) {
        kill(process_.pid, SIGKILL);
        waitpid(process_.pid, nullptr, 0);
    }
    for (int fd : {process_.out_fd, process_.err_fd}) {
        if (fd >= 0) {
            close(fd);
        }
    }
    for (const std::string& file : made_files_) {
        unlink(file.c_str());
    }
    if (!directory_.empty()) {
        rmdir(directory_.c_str());
    }
}

bool IsolatedCommand::prepare(const std::vector<std::string>& argv,
                              const std::vector<MountedFile>& files, std::string& error) {
    char pattern[] = "/tmp/status-query-isolated-XXXXXX";
    if (mkdtemp(pattern) == nullptr) {
        error = "could not make a temporary directory";
        return false;
    }
    directory_ = pattern;
    std::vector<Mount> mounts;
    mounts.reserve(files.size());
    for (const MountedFile& file : files) {
        if (access(file.path.c_str(), F_OK) != 0) {
            continue;
        }
        made_files_.push_back(directory_ + "/" + std::to_string(made_files_.size()));
        std::ofstream(made_files_.back()) << file.contents;
    }
    std::size_t next = 0;
    for (const MountedFile& file : files) {
        if (access(file.path.c_str(), F_OK) == 0) {
            mounts.push_back({made_files_[next++].c_str(), file.path.c_str()});
        }
    }
    std::vector<std::string> words = argv;
    std::vector<char*> args;
    std::transform(words.begin(), words.end(), std::back_inserter(args),
                   [](std::string& word) { return word.data(); });
    args.push_back(nullptr);

    int channel[2];
    int out_pipe[2];
    int err_pipe[2];
    if (socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, channel) != 0 ||
        pipe2(out_pipe, O_CLOEXEC) != 0 || pipe2(err_pipe, O_CLOEXEC) != 0) {
        error = "could not make the pipes to the child";
        return false;
    }
    const pid_t pid = fork();
    if (pid == 0) {
        close(channel[0]);
        isolate_and_wait(channel[1], mounts.data(), mounts.size(), out_pipe[1], err_pipe[1],
                         args.data());
    }
    for (int fd : {channel[1], out_pipe[1], err_pipe[1]}) {
        close(fd);
    }
    channel_ = channel[0];
    process_.out_fd = out_pipe[0];
    process_.err_fd = err_pipe[0];
    if (pid < 0) {
        error = "could not start the child: fork failed";
        return false;
    }
    process_.pid = pid;
    char text[256] = {};
    pollfd ready{channel_, POLLIN, 0};
    const ssize_t got = poll(&ready, 1, 30000) == 1 ? recv(channel_, text, sizeof text - 1, 0) : -1;
    if (got != 2 || std::strcmp(text, "ok") != 0) {
        error = got > 0 ? text : "the child ended before making the namespace";
        return false;
    }
    return true;
}

bool IsolatedCommand::inside(const std::function<void()>& work, std::string& error) {
    const std::string path = "/proc/" + std::to_string(process_.pid) + "/ns/net";
    const int ns = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (ns < 0) {
        error = "could not open " + path;
        return false;
    }
    bool entered = false;
    // The namespace is the thread's alone: this one ends once the work is done.
    std::thread([&] {
        entered = setns(ns, CLONE_NEWNET) == 0;
        if (entered) {
            work();
        }
    }).join();
    close(ns);
    if (!entered) {
        error = "could not enter the child's network namespace";
    }
    return entered;
}

bool IsolatedCommand::start(std::string& error) {
    const bool sent = channel_ >= 0 && send(channel_, "g", 1, MSG_NOSIGNAL) == 1;
    close(channel_);
    channel_ = -1;
    if (!sent) {
        error = "the child is gone";
    }
    return sent;
}
