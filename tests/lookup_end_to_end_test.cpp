// The tool's name lookup end to end: its ten-second bound against stub name
// servers in a network and mount namespace of the test's own, and addresses
// that are no address on any system.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <net/if.h>
#include <poll.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <fstream>
#include <iterator>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "support/loopback_responder.h"
#include "support/tool_process.h"

namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;
using std::chrono::steady_clock;

const char* const resolve_failed = "Failed to resolve hostname.\n";

// In no hosts file, under a domain kept for examples; the stub name servers
// give it 127.0.0.1.
const char* const server_name = "status-server.lookup-test.example";

// At most three name servers, as the resolver reads no more.
constexpr std::size_t most_name_servers = 3;

double seconds_between(steady_clock::time_point from, steady_clock::time_point to) {
    return std::chrono::duration<double>(to - from).count();
}

// The answer to a name query: 127.0.0.1 for an A question, no records for any
// other. Empty when the query cannot be read.
std::string loopback_answer(const std::string& query) {
    constexpr std::size_t header_length = 12;
    std::size_t end = header_length;
    while (end < query.size() && query[end] != '\0') {
        end += 1 + static_cast<unsigned char>(query[end]);
    }
    end += 5;  // the root label, the type and the class
    if (end > query.size()) {
        return {};
    }
    const bool asks_address = query[end - 4] == '\0' && query[end - 3] == '\1';
    std::string answer = query.substr(0, 2);
    answer += static_cast<char>(0x80 | (query[2] & 0x01));  // a response; recursion as asked
    answer += static_cast<char>(0x80);                      // recursion available, no error
    answer += std::string("\0\1\0", 3) + static_cast<char>(asks_address ? 1 : 0);
    answer += std::string(4, '\0');
    answer += query.substr(header_length, end - header_length);
    if (asks_address) {
        // A pointer to the question's name, type A, class IN, one minute, 127.0.0.1.
        answer += std::string("\xc0\x0c\0\1\0\1\0\0\0\x3c\0\4\x7f\0\0\1", 16);
    }
    return answer;
}

// What the stub name servers do with the queries they get.
struct NameServerPlan {
    int answer_from_query = 0;  // 0: answer none; n: the n-th query of all and every later one
    milliseconds answer_delay{0};
};

// Name servers on sockets made in the namespace, served on a thread of their
// own until destroyed.
class StubNameServers {
  public:
    StubNameServers(const std::vector<int>& sockets, NameServerPlan plan)
        : sockets_(sockets), plan_(plan) {
        if (pipe2(stop_, O_CLOEXEC) != 0) {
            stop_[0] = stop_[1] = -1;
        }
        thread_ = std::thread([this] { serve(); });
    }

    ~StubNameServers() {
        (void)!write(stop_[1], "x", 1);
        thread_.join();
        for (int fd : {stop_[0], stop_[1]}) {
            close(fd);
        }
        for (int fd : sockets_) {
            close(fd);
        }
    }

    StubNameServers(const StubNameServers&) = delete;
    StubNameServers& operator=(const StubNameServers&) = delete;

    int queries() {
        const std::lock_guard<std::mutex> held(lock_);
        return queries_;
    }

    steady_clock::time_point first_query() {
        const std::lock_guard<std::mutex> held(lock_);
        return first_query_;
    }

  private:
    struct Pending {
        steady_clock::time_point due;
        int socket;
        sockaddr_in to;
        std::string answer;
    };

    void serve() {
        std::vector<pollfd> watched{{stop_[0], POLLIN, 0}};
        std::transform(sockets_.begin(), sockets_.end(), std::back_inserter(watched), [](int fd) {
            return pollfd{fd, POLLIN, 0};
        });
        std::deque<Pending> pending;
        for (;;) {
            int wait_ms = -1;
            if (!pending.empty()) {
                const auto left =
                    std::chrono::ceil<milliseconds>(pending.front().due - steady_clock::now());
                wait_ms = static_cast<int>(std::max<milliseconds::rep>(left.count(), 0));
            }
            for (pollfd& entry : watched) {
                entry.revents = 0;
            }
            if (poll(watched.data(), watched.size(), wait_ms) < 0 && errno != EINTR) {
                return;
            }
            if (watched[0].revents != 0) {
                return;
            }
            while (!pending.empty() && pending.front().due <= steady_clock::now()) {
                send_answer(pending.front());
                pending.pop_front();
            }
            for (std::size_t i = 1; i < watched.size(); ++i) {
                if (watched[i].revents != 0) {
                    take_query(watched[i].fd, pending);
                }
            }
        }
    }

    void take_query(int socket, std::deque<Pending>& pending) {
        char buffer[1500];
        sockaddr_in from{};
        socklen_t from_length = sizeof from;
        const ssize_t length = recvfrom(socket, buffer, sizeof buffer, MSG_DONTWAIT,
                                        reinterpret_cast<sockaddr*>(&from), &from_length);
        if (length <= 0) {
            return;
        }
        int number = 0;
        {
            const std::lock_guard<std::mutex> held(lock_);
            number = ++queries_;
            if (number == 1) {
                first_query_ = steady_clock::now();
            }
        }
        if (plan_.answer_from_query == 0 || number < plan_.answer_from_query) {
            return;
        }
        const std::string query(buffer, static_cast<std::size_t>(length));
        pending.push_back(
            {steady_clock::now() + plan_.answer_delay, socket, from, loopback_answer(query)});
    }

    static void send_answer(const Pending& reply) {
        (void)sendto(reply.socket, reply.answer.data(), reply.answer.size(), 0,
                     reinterpret_cast<const sockaddr*>(&reply.to), sizeof reply.to);
    }

    std::vector<int> sockets_;
    NameServerPlan plan_;
    int stop_[2] = {-1, -1};
    std::mutex lock_;
    int queries_ = 0;
    steady_clock::time_point first_query_;
    std::thread thread_;
};

// The files the namespace sees in place of the system's.
class NamespaceFiles {
  public:
    explicit NamespaceFiles(const std::string& resolv_conf) {
        char pattern[] = "/tmp/status-query-lookup-XXXXXX";
        if (mkdtemp(pattern) == nullptr) {
            return;
        }
        directory_ = pattern;
        resolv_conf_ = directory_ + "/resolv.conf";
        nsswitch_conf_ = directory_ + "/nsswitch.conf";
        std::ofstream(resolv_conf_) << resolv_conf;
        // No module but the hosts file and the name servers, whatever the system has.
        std::ofstream(nsswitch_conf_) << "hosts: files dns\n";
    }

    ~NamespaceFiles() {
        for (const std::string& file : {resolv_conf_, nsswitch_conf_}) {
            if (!file.empty()) {
                unlink(file.c_str());
            }
        }
        if (!directory_.empty()) {
            rmdir(directory_.c_str());
        }
    }

    NamespaceFiles(const NamespaceFiles&) = delete;
    NamespaceFiles& operator=(const NamespaceFiles&) = delete;

    bool made() const {
        return !directory_.empty();
    }
    const char* resolv_conf() const {
        return resolv_conf_.c_str();
    }
    const char* nsswitch_conf() const {
        return nsswitch_conf_.c_str();
    }

  private:
    std::string directory_;
    std::string resolv_conf_;
    std::string nsswitch_conf_;
};

// In the child between fork and exec: says what failed to the parent and ends.
[[noreturn]] void fail_setup(int channel, const char* step) {
    char message[256];
    const int length =
        std::snprintf(message, sizeof message, "could not %s: %s", step, std::strerror(errno));
    (void)send(channel, message, static_cast<std::size_t>(std::max(length, 0)), MSG_NOSIGNAL);
    _exit(1);
}

int bound_udp_socket(const char* ip, std::uint16_t port) {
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

// The child: makes the namespace, binds the servers' sockets there (the
// responder's on `server_port`), hands them to the parent over `channel` and
// becomes the tool. Nothing here allocates: the parent's other threads may
// have held the allocator's lock at the fork.
[[noreturn]] void become_isolated_tool(int channel, const NamespaceFiles& files,
                                       const char* const* name_servers, std::size_t count,
                                       std::uint16_t server_port, int out_fd, int err_fd,
                                       char** argv) {
    if (unshare(CLONE_NEWNET | CLONE_NEWNS) != 0) {
        fail_setup(channel, "make a network and mount namespace");
    }
    // Nothing mounted here may show outside.
    if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
        fail_setup(channel, "make the mounts private");
    }
    if (mount(files.resolv_conf(), "/etc/resolv.conf", nullptr, MS_BIND, nullptr) != 0) {
        fail_setup(channel, "mount a resolv.conf over /etc/resolv.conf");
    }
    if (access("/etc/nsswitch.conf", F_OK) == 0 &&
        mount(files.nsswitch_conf(), "/etc/nsswitch.conf", nullptr, MS_BIND, nullptr) != 0) {
        fail_setup(channel, "mount an nsswitch.conf over /etc/nsswitch.conf");
    }
    if (!bring_loopback_up()) {
        fail_setup(channel, "bring up loopback in the namespace");
    }
    int sockets[most_name_servers + 1];
    for (std::size_t i = 0; i < count; ++i) {
        sockets[i] = bound_udp_socket(name_servers[i], 53);
        if (sockets[i] < 0) {
            fail_setup(channel, "bind a name server to port 53");
        }
    }
    sockets[count] = bound_udp_socket("127.0.0.1", server_port);
    if (sockets[count] < 0) {
        fail_setup(channel, "bind the responder");
    }

    char ok[] = "ok";
    iovec payload{ok, 2};
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof sockets)];
    msghdr message{};
    message.msg_iov = &payload;
    message.msg_iovlen = 1;
    message.msg_control = control;
    message.msg_controllen = CMSG_SPACE(sizeof(int) * (count + 1));
    cmsghdr* rights = CMSG_FIRSTHDR(&message);
    rights->cmsg_level = SOL_SOCKET;
    rights->cmsg_type = SCM_RIGHTS;
    rights->cmsg_len = CMSG_LEN(sizeof(int) * (count + 1));
    std::memcpy(CMSG_DATA(rights), sockets, sizeof(int) * (count + 1));
    if (sendmsg(channel, &message, MSG_NOSIGNAL) < 0) {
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

// One run of the tool with `server_name` in a namespace of its own.
struct IsolatedRun {
    std::string skipped;  // why no namespace could be made; the rest is empty then
    ToolResult result;
    int name_queries = 0;
    double lookup_to_exit = -1;  // from the first name query to the tool's exit, in seconds
    bool queried_server = false;
    double lookup_to_query = -1;  // from the first name query to the status query
    double query_to_exit = -1;    // from the status query to the exit
};

struct Isolation {
    std::string resolv_conf;
    std::vector<const char*> name_servers;
    NameServerPlan plan;
    bool server_answers = false;
};

IsolatedRun run_isolated(const Isolation& setup) {
    IsolatedRun run;
    if (geteuid() != 0) {
        run.skipped = "making a network and mount namespace needs root";
        return run;
    }
    if (access("/etc/resolv.conf", F_OK) != 0) {
        run.skipped = "no /etc/resolv.conf to mount over";
        return run;
    }
    NamespaceFiles files(setup.resolv_conf);
    if (!files.made()) {
        run.skipped = "could not make a temporary directory";
        return run;
    }
    // Wine makes the tool's sockets in wineserver, outside the namespace, while
    // the lookup runs in the tool's process, inside: the status query then goes
    // to this machine's loopback, where a second responder waits on the port
    // the one inside has.
    Responder outside;
    std::string error;
    if (!open_responder(outside, "127.0.0.1", 0, error)) {
        ADD_FAILURE() << "responder setup: " << error;
        return run;
    }
    std::vector<std::string> words = tool_command();
    words.push_back(server_name);
    words.push_back(std::to_string(port_of(outside)));
    std::vector<char*> argv;
    std::transform(words.begin(), words.end(), std::back_inserter(argv),
                   [](std::string& word) { return word.data(); });
    argv.push_back(nullptr);

    int channel[2];
    int out_pipe[2];
    int err_pipe[2];
    if (socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, channel) != 0 ||
        pipe2(out_pipe, O_CLOEXEC) != 0 || pipe2(err_pipe, O_CLOEXEC) != 0) {
        ADD_FAILURE() << "could not make the pipes to the child";
        close_responder(outside);
        return run;
    }
    const pid_t pid = fork();
    if (pid == 0) {
        close(channel[0]);
        become_isolated_tool(channel[1], files, setup.name_servers.data(),
                             setup.name_servers.size(), port_of(outside), out_pipe[1], err_pipe[1],
                             argv.data());
    }
    for (int fd : {channel[1], out_pipe[1], err_pipe[1]}) {
        close(fd);
    }
    if (pid < 0) {
        ADD_FAILURE() << "could not start the tool: fork failed";
        for (int fd : {channel[0], out_pipe[0], err_pipe[0]}) {
            close(fd);
        }
        close_responder(outside);
        return run;
    }
    ToolProcess process;
    process.pid = pid;
    process.out_fd = out_pipe[0];
    process.err_fd = err_pipe[0];

    // The child's sockets, or its reason for having none.
    char text[256] = {};
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int) * (most_name_servers + 1))];
    iovec payload{text, sizeof text - 1};
    msghdr message{};
    message.msg_iov = &payload;
    message.msg_iovlen = 1;
    message.msg_control = control;
    message.msg_controllen = sizeof control;
    pollfd ready{channel[0], POLLIN, 0};
    const bool answered = pid > 0 && poll(&ready, 1, 30000) == 1;
    const ssize_t got = answered ? recvmsg(channel[0], &message, MSG_CMSG_CLOEXEC) : -1;
    close(channel[0]);
    std::vector<int> sockets;
    for (cmsghdr* part = got > 0 ? CMSG_FIRSTHDR(&message) : nullptr; part != nullptr;
         part = CMSG_NXTHDR(&message, part)) {
        if (part->cmsg_level == SOL_SOCKET && part->cmsg_type == SCM_RIGHTS) {
            const std::size_t fds = (part->cmsg_len - CMSG_LEN(0)) / sizeof(int);
            for (std::size_t i = 0; i < fds; ++i) {
                int fd = -1;
                std::memcpy(&fd, CMSG_DATA(part) + i * sizeof(int), sizeof fd);
                sockets.push_back(fd);
            }
        }
    }
    if (got <= 0 || std::strcmp(text, "ok") != 0 ||
        sockets.size() != setup.name_servers.size() + 1) {
        run.skipped = got > 0 ? text : "the child ended before making the namespace";
        for (int fd : sockets) {
            close(fd);
        }
        (void)finish_tool(process, 30);
        close_responder(outside);
        return run;
    }

    Responder inside;
    inside.fd = sockets.back();
    socklen_t length = sizeof inside.address;
    getsockname(inside.fd, reinterpret_cast<sockaddr*>(&inside.address), &length);
    sockets.pop_back();
    StubNameServers name_servers(sockets, setup.plan);

    // The status query, answered or not, on a thread of its own while the
    // tool's output is read here.
    std::atomic<bool> tool_ended{false};
    steady_clock::time_point queried;
    std::thread serve([&] {
        pollfd watched[] = {{inside.fd, POLLIN, 0}, {outside.fd, POLLIN, 0}};
        while (!tool_ended) {
            if (poll(watched, 2, 50) <= 0) {
                continue;
            }
            const Responder& server = watched[0].revents != 0 ? inside : outside;
            Datagram query;
            if (receive_datagram(server, query, milliseconds(0))) {
                queried = steady_clock::now();
                run.queried_server = true;
                if (setup.server_answers) {
                    send_datagram(server, query.from, status_reply(12, 64));
                }
                return;
            }
        }
    });
    run.result = finish_tool(process, 60);
    const steady_clock::time_point ended = steady_clock::now();
    tool_ended = true;
    serve.join();
    close_responder(inside);
    close_responder(outside);

    run.name_queries = name_servers.queries();
    if (run.name_queries > 0) {
        run.lookup_to_exit = seconds_between(name_servers.first_query(), ended);
    }
    if (run.queried_server) {
        run.query_to_exit = seconds_between(queried, ended);
        if (run.name_queries > 0) {
            run.lookup_to_query = seconds_between(name_servers.first_query(), queried);
        }
    }
    return run;
}

// One suite, so that the Windows build runs it under Wine as well.
class EndToEndLookup : public testing::Test {};

TEST_F(EndToEndLookup, EmptyOrBlankAddressIsNoAddressAndNothingIsSent) {
    // Windows took "" and " " for this computer and queried 127.0.0.1.
    Responder server;
    std::string error;
    ASSERT_TRUE(open_responder(server, "127.0.0.1", 0, error)) << error;
    for (const char* text : {"", " ", "   ", "\t", " \t\n"}) {
        SCOPED_TRACE("address of " + std::to_string(std::strlen(text)) + " blanks");

        const ToolResult result = run_tool({text, std::to_string(port_of(server))});

        EXPECT_EQ(result.out, no_counts);
        EXPECT_EQ(result.err, resolve_failed);
        EXPECT_EQ(result.exit_status, failure_status);
        Datagram stray;
        EXPECT_FALSE(receive_datagram(server, stray, milliseconds(0)))
            << "a query reached 127.0.0.1";
    }
    close_responder(server);
}

TEST_F(EndToEndLookup, SilentNameServersEndTheLookupAfterTenSeconds) {
    struct Case {
        const char* name;
        Isolation setup;
    };
    // Left to itself the resolver would wait 30 s for the first, 28 s for the three.
    const Case cases[] = {
        {"one name server, 30 s a try",
         {"nameserver 127.0.0.1\noptions timeout:30 attempts:1\n", {"127.0.0.1"}, {}, false}},
        {"three name servers, the resolver's own times",
         {"nameserver 127.0.0.1\nnameserver 127.0.0.2\nnameserver 127.0.0.3\n",
          {"127.0.0.1", "127.0.0.2", "127.0.0.3"},
          {},
          false}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);

        const IsolatedRun run = run_isolated(c.setup);

        if (!run.skipped.empty()) {
            GTEST_SKIP() << run.skipped;
        }
        EXPECT_EQ(run.result.out, no_counts);
        EXPECT_EQ(run.result.err, resolve_failed);
        EXPECT_EQ(run.result.exit_status, failure_status);
        EXPECT_GE(run.name_queries, 1);
        EXPECT_GE(run.lookup_to_exit, 9.9);
        EXPECT_LT(run.lookup_to_exit, 12.0);
        EXPECT_FALSE(run.queried_server);
    }
}

TEST_F(EndToEndLookup, AnswerToTheResolversRetryIsUsed) {
    // The first query goes unanswered; the resolver asks again after two seconds.
    const Isolation setup{"nameserver 127.0.0.1\noptions timeout:2 attempts:3\n",
                          {"127.0.0.1"},
                          {2, milliseconds(0)},
                          true};

    const IsolatedRun run = run_isolated(setup);

    if (!run.skipped.empty()) {
        GTEST_SKIP() << run.skipped;
    }
    EXPECT_EQ(run.result.out, "users:12 maxusers:64\n");
    EXPECT_EQ(run.result.err, "");
    EXPECT_EQ(run.result.exit_status, 0);
    EXPECT_GE(run.name_queries, 2);
    EXPECT_GE(run.lookup_to_query, 1.9);
}

TEST_F(EndToEndLookup, SlowLookupLeavesTheReplyItsFullWait) {
    // The resolver waits up to 30 s; the answer comes after six, the reply never.
    const Isolation setup{"nameserver 127.0.0.1\noptions timeout:30 attempts:1\n",
                          {"127.0.0.1"},
                          {1, seconds(6)},
                          false};

    const IsolatedRun run = run_isolated(setup);

    if (!run.skipped.empty()) {
        GTEST_SKIP() << run.skipped;
    }
    EXPECT_EQ(run.result.out, no_counts);
    EXPECT_EQ(run.result.err, "Timed out.\n");
    EXPECT_EQ(run.result.exit_status, failure_status);
    ASSERT_TRUE(run.queried_server) << "no status query after the lookup";
    EXPECT_GE(run.lookup_to_query, 5.9);
    EXPECT_GE(run.query_to_exit, 9.9);
    EXPECT_LT(run.query_to_exit, 12.0);
}

}  // namespace
