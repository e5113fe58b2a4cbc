// A TCP connection to a server under test that the test drives byte by
// byte: what it sends, when it reads, and when it hangs up.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>

class raw_connection {
  public:
    // Connects to the IPv4 `host` and `port`; open() tells whether it did.
    raw_connection(const std::string& host, std::uint16_t port);
    ~raw_connection();
    raw_connection(const raw_connection&) = delete;
    raw_connection& operator=(const raw_connection&) = delete;

    bool open() const {
        return fd_ >= 0;
    }
    bool send(const std::string& bytes) const;
    // Reads what came within `wait`; `closed` tells whether the server
    // closed the connection by then.
    std::string receive(std::chrono::milliseconds wait, bool* closed = nullptr) const;
    void hang_up();

  private:
    int fd_ = -1;
};
