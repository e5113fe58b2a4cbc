// The exporter under test for the end-to-end suites: started on a free
// loopback port, stand-in servers that each test scripts, HTTP to the
// exporter, and the checks the suites share.
#pragma once

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <deque>
#include <future>
#include <string>
#include <vector>

#include "support/exporter_process.h"
#include "support/loopback_responder.h"

// Long enough for a slow start of the exporter (an emulator, a loaded machine).
inline constexpr std::chrono::milliseconds query_wait = std::chrono::seconds(30);
// How long a test watches for a datagram that must not come.
inline constexpr std::chrono::milliseconds quiet_wait = std::chrono::milliseconds(300);

// The suite drives a Windows build (a command ending in ".exe").
inline bool runs_under_wine() {
    const std::string program = exporter_command().back();
    return program.size() > 4 && program.substr(program.size() - 4) == ".exe";
}

inline bool has_line(const std::string& page, const std::string& line) {
    return ("\n" + page).find("\n" + line + "\n") != std::string::npos;
}

// The value of an unlabelled sample on a metrics page, or -1.
inline double sample_of(const std::string& page, const std::string& name) {
    const std::string start = "\n" + name + " ";
    const std::size_t at = ("\n" + page).find(start);
    return at == std::string::npos ? -1 : std::stod(page.substr(at + start.size() - 1));
}

class ExporterEndToEnd : public testing::Test {
  protected:
    void TearDown() override {
        stop();
        for (Responder& responder : responders_) {
            close_responder(responder);
        }
    }

    void start(std::vector<std::string> arguments = {}, const start_setting& setting = {}) {
        arguments.insert(arguments.begin(), "--web.listen-address=127.0.0.1:0");
        std::string error;
        ASSERT_TRUE(start_exporter(arguments, exporter_, error, setting)) << error;
    }

    int stop() {
        return stop_exporter(exporter_);
    }

    // Stops the exporter and returns all it logged, CR LF (a Windows
    // build's) as LF.
    std::string stop_reading_log() {
        std::string log = exporter_.error_output;
        kill(exporter_.pid, SIGTERM);
        char buffer[4096];
        for (ssize_t got; (got = read(exporter_.err_fd, buffer, sizeof buffer)) > 0;) {
            log.append(buffer, static_cast<std::size_t>(got));
        }
        stop();
        log.erase(std::remove(log.begin(), log.end(), '\r'), log.end());
        return log;
    }

    // What an operator does to have the files read again: SIGHUP. Windows
    // has none; there the exporter's look every two seconds finds the change.
    void ask_to_read_again() {
        if (!runs_under_wine()) {
            ASSERT_EQ(kill(exporter_.pid, SIGHUP), 0);
        }
    }

    Responder& listen(const char* ip = "127.0.0.1") {
        responders_.emplace_back();
        std::string error;
        EXPECT_TRUE(open_responder(responders_.back(), ip, 0, error)) << error;
        return responders_.back();
    }

    http_answer get(const std::string& target, const header_list& headers = {}) {
        return http_request(exporter_.host, exporter_.port, "GET", target, headers);
    }

    std::future<http_answer> get_later(const std::string& target, const header_list& headers = {}) {
        return std::async(std::launch::async,
                          [this, target, headers] { return get(target, headers); });
    }

    static std::string probe_of(const Responder& server, const char* host = "127.0.0.1") {
        return std::string("/probe?target=") + host + ":" + std::to_string(port_of(server));
    }

    // Waits for the exporter's query at `server` and answers it with `reply`
    // (nothing when null); then checks that no second datagram follows.
    static void serve_one(Responder& server, const std::string* reply) {
        Datagram query;
        ASSERT_TRUE(receive_datagram(server, query, query_wait)) << "no query came";
        EXPECT_EQ(query.bytes, "BNXI");
        if (reply != nullptr) {
            EXPECT_TRUE(send_datagram(server, query.from, *reply));
        }
    }

    // GETs `target` while `server` takes the exporter's query and answers
    // it with `reply` (nothing when null).
    http_answer get_served(const std::string& target, Responder& server, const std::string* reply,
                           const header_list& headers = {}) {
        auto answer = get_later(target, headers);
        serve_one(server, reply);
        return answer.get();
    }

    static void expect_quiet(const Responder& server) {
        Datagram extra;
        EXPECT_FALSE(receive_datagram(server, extra, quiet_wait))
            << "an unexpected datagram: " << extra.bytes.size() << " bytes";
    }

    exporter_process exporter_;
    std::deque<Responder> responders_;
};
