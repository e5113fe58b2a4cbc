// The stub name servers' loop: queries taken as they come, answers sent when
// their delay is up.
#include "support/stub_name_server.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <iterator>

#include "support/dns_message.h"

using std::chrono::milliseconds;
using std::chrono::steady_clock;

struct StubNameServers::Pending {
    steady_clock::time_point due;
    int socket;
    sockaddr_in to;
    std::string answer;
};

StubNameServers::StubNameServers(const std::vector<int>& sockets, NameServerPlan plan)
    : sockets_(sockets), plan_(std::move(plan)) {
    if (pipe2(stop_, O_CLOEXEC) != 0) {
        stop_[0] = stop_[1] = -1;
    }
    thread_ = std::thread([this] { serve(); });
}

StubNameServers::~StubNameServers() {
    (void)!write(stop_[1], "x", 1);
    thread_.join();
    for (int fd : {stop_[0], stop_[1]}) {
        close(fd);
    }
    for (int fd : sockets_) {
        close(fd);
    }
}

int StubNameServers::queries() {
    const std::lock_guard<std::mutex> held(lock_);
    return queries_;
}

steady_clock::time_point StubNameServers::first_query() {
    const std::lock_guard<std::mutex> held(lock_);
    return first_query_;
}

std::vector<std::string> StubNameServers::names_asked() {
    const std::lock_guard<std::mutex> held(lock_);
    return names_;
}

void StubNameServers::serve() {
    std::vector<pollfd> watched{{stop_[0], POLLIN, 0}};
    std::transform(sockets_.begin(), sockets_.end(), std::back_inserter(watched), [](int fd) {
        return pollfd{fd, POLLIN, 0};
    });
    std::vector<Pending> pending;  // in the order they are due: every answer waits alike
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
            const Pending& reply = pending.front();
            (void)sendto(reply.socket, reply.answer.data(), reply.answer.size(), 0,
                         reinterpret_cast<const sockaddr*>(&reply.to), sizeof reply.to);
            pending.erase(pending.begin());
        }
        for (std::size_t i = 1; i < watched.size(); ++i) {
            if (watched[i].revents != 0) {
                take_query(watched[i].fd, pending);
            }
        }
    }
}

namespace {

// 127.0.0.1, or the loopback address a name's first label spells with dashes
// (127-1-0-5.example is 127.1.0.5), so that names can stand for servers of
// their own; never an address off the machine.
std::array<std::uint8_t, 4> address_of(const std::string& name) {
    std::array<std::uint8_t, 4> address{127, 0, 0, 1};
    std::array<unsigned, 4> parts{};
    char dot = 0;
    if (std::sscanf(name.c_str(), "%3u-%3u-%3u-%3u%c", &parts[0], &parts[1], &parts[2], &parts[3],
                    &dot) == 5 &&
        dot == '.' && parts[0] == 127 && parts[1] <= 255 && parts[2] <= 255 && parts[3] <= 255) {
        for (std::size_t i = 0; i < parts.size(); ++i) {
            address[i] = static_cast<std::uint8_t>(parts[i]);
        }
    }
    return address;
}

}  // namespace

void StubNameServers::take_query(int socket, std::vector<Pending>& pending) {
    char buffer[1500];
    sockaddr_in from{};
    socklen_t from_length = sizeof from;
    const ssize_t length = recvfrom(socket, buffer, sizeof buffer, MSG_DONTWAIT,
                                    reinterpret_cast<sockaddr*>(&from), &from_length);
    if (length <= 0) {
        return;
    }
    const std::string query(buffer, static_cast<std::size_t>(length));
    DnsQuestion question;
    (void)read_dns_question(query, question);
    int number = 0;
    {
        const std::lock_guard<std::mutex> held(lock_);
        number = ++queries_;
        if (number == 1) {
            first_query_ = steady_clock::now();
        }
        names_.push_back(question.name);
    }
    const bool silent = std::find(plan_.silent_names.begin(), plan_.silent_names.end(),
                                  question.name) != plan_.silent_names.end();
    if (silent || plan_.answer_from_query == 0 || number < plan_.answer_from_query) {
        return;
    }
    pending.push_back({steady_clock::now() + plan_.answer_delay, socket, from,
                       dns_answer(query, address_of(question.name))});
}
