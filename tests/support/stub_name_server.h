// Stub name servers for tests: sockets the test bound (in a network namespace
// of its own, on port 53), served on a thread until destroyed, answering A
// questions as a plan says, or not at all: with 127.0.0.1, or with the
// loopback address a name's first label spells with dashes (127-1-0-5.x).
#pragma once

#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

struct NameServerPlan {
    int answer_from_query = 0;  // 0: answer none; n: the n-th query of all and every later one
    std::chrono::milliseconds answer_delay{0};
    std::vector<std::string> silent_names;  // never answered, whatever the rest of the plan says
};

class StubNameServers {
  public:
    // Takes the sockets over; they are closed when it is destroyed.
    StubNameServers(const std::vector<int>& sockets, NameServerPlan plan);
    ~StubNameServers();
    StubNameServers(const StubNameServers&) = delete;
    StubNameServers& operator=(const StubNameServers&) = delete;

    int queries();
    std::chrono::steady_clock::time_point first_query();
    // The names asked so far, one entry a query.
    std::vector<std::string> names_asked();

  private:
    struct Pending;
    void serve();
    void take_query(int socket, std::vector<Pending>& pending);

    std::vector<int> sockets_;
    NameServerPlan plan_;
    int stop_[2] = {-1, -1};
    std::mutex lock_;
    int queries_ = 0;
    std::chrono::steady_clock::time_point first_query_;
    std::vector<std::string> names_;
    std::thread thread_;
};
