// Spawning the exporter, reading what it writes and speaking HTTP to it, for
// the end-to-end suite.
#include "support/exporter_process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <iterator>
#include <sstream>
#include <string_view>
#include <thread>

#include "exporter/core/asio.h"
#include "support/http_exchange.h"

extern char** environ;

namespace {

namespace asio = boost::asio;
using asio::ip::tcp;
using std::chrono::steady_clock;

std::vector<char*> argv_of(std::vector<std::string>& words) {
    std::vector<char*> argv;
    std::transform(words.begin(), words.end(), std::back_inserter(argv),
                   [](std::string& word) { return word.data(); });
    argv.push_back(nullptr);
    return argv;
}

// Spawns the command with `arguments`; standard error (and standard output
// when `out_fd` is given) come back through pipes.
pid_t spawn(const std::vector<std::string>& arguments, const start_setting& setting, int& err_fd,
            int* out_fd) {
    std::vector<std::string> words = setting.prefix;
    const std::vector<std::string> command = exporter_command();
    words.insert(words.end(), command.begin(), command.end());
    words.insert(words.end(), arguments.begin(), arguments.end());
    int err_pipe[2];
    int out_pipe[2] = {-1, -1};
    if (pipe(err_pipe) != 0 || (out_fd != nullptr && pipe(out_pipe) != 0)) {
        return -1;
    }
    std::vector<std::string> environment;
    for (char** entry = environ; *entry != nullptr; ++entry) {
        if (std::string_view(*entry).substr(0, 15) != "JOURNAL_STREAM=") {
            environment.emplace_back(*entry);
        }
    }
    struct stat status {};
    if (setting.as_journal && fstat(err_pipe[1], &status) == 0) {
        environment.push_back("JOURNAL_STREAM=" + std::to_string(status.st_dev) + ":" +
                              std::to_string(status.st_ino));
    }
    std::vector<char*> envp = argv_of(environment);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, err_pipe[1], 2);
    posix_spawn_file_actions_addclose(&actions, err_pipe[0]);
    if (out_fd != nullptr) {
        posix_spawn_file_actions_adddup2(&actions, out_pipe[1], 1);
        posix_spawn_file_actions_addclose(&actions, out_pipe[0]);
    }
    std::vector<char*> argv = argv_of(words);
    pid_t pid = -1;
    // Searched on PATH: STATUS_QUERY_EXPORTER_COMMAND may open with a bare
    // program name ("wine64 /path/x.exe").
    if (posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), envp.data()) != 0) {
        pid = -1;
    }
    posix_spawn_file_actions_destroy(&actions);
    close(err_pipe[1]);
    err_fd = err_pipe[0];
    if (out_fd != nullptr) {
        close(out_pipe[1]);
        *out_fd = out_pipe[0];
    }
    return pid;
}

// Reads what is there on `fd` into `text`, waiting up to `wait_ms`. Returns
// false at the end of the stream.
bool read_some(int fd, std::string& text, int wait_ms) {
    pollfd watched{fd, POLLIN, 0};
    if (poll(&watched, 1, wait_ms) <= 0) {
        return true;
    }
    char buffer[4096];
    const ssize_t got = read(fd, buffer, sizeof buffer);
    if (got <= 0) {
        return false;
    }
    text.append(buffer, static_cast<std::size_t>(got));
    return true;
}

std::string without_carriage_returns(std::string text) {
    std::string kept;
    for (const char c : text) {
        if (c != '\r') {
            kept += c;
        }
    }
    return kept;
}

int wait_status(pid_t pid, int limit_seconds) {
    const auto deadline = steady_clock::now() + std::chrono::seconds(limit_seconds);
    int status = 0;
    while (waitpid(pid, &status, WNOHANG) == 0) {
        if (steady_clock::now() > deadline) {
            kill(pid, SIGKILL);
            waitpid(pid, &status, 0);
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

}  // namespace

std::vector<std::string> exporter_command() {
    std::vector<std::string> words;
    const char* command = std::getenv("STATUS_QUERY_EXPORTER_COMMAND");
    if (command == nullptr || *command == '\0') {
        words.emplace_back(STATUS_QUERY_EXPORTER_BINARY);
        return words;
    }
    std::istringstream split(command);
    for (std::string word; split >> word;) {
        words.push_back(word);
    }
    return words;
}

bool start_exporter(const std::vector<std::string>& arguments, exporter_process& process,
                    std::string& error, const start_setting& setting) {
    process = exporter_process{};
    process.pid = spawn(arguments, setting, process.err_fd, nullptr);
    if (process.pid < 0) {
        error = "could not start " + exporter_command()[0];
        return false;
    }
    if (!await_listening(process, error)) {
        stop_exporter(process);
        return false;
    }
    return true;
}

bool await_listening(exporter_process& process, std::string& error) {
    const auto deadline = steady_clock::now() + std::chrono::seconds(60);
    // The log's line, in either format: msg="listening on" address=HOST:PORT,
    // or "msg":"listening on","address":"HOST:PORT".
    const std::string marks[] = {"msg=\"listening on\" address=",
                                 "\"msg\":\"listening on\",\"address\":\""};
    while (steady_clock::now() < deadline) {
        const bool open = read_some(process.err_fd, process.error_output, 100);
        const std::string text = without_carriage_returns(process.error_output);
        for (const std::string& mark : marks) {
            const std::size_t at = text.find(mark);
            const std::size_t end =
                at == std::string::npos ? at : text.find_first_of(" \"\n", at + mark.size());
            if (end == std::string::npos) {
                continue;
            }
            const std::string where = text.substr(at + mark.size(), end - at - mark.size());
            const std::size_t colon = where.rfind(':');
            process.host = where.substr(0, colon);
            if (process.host.size() > 2 && process.host.front() == '[') {
                process.host = process.host.substr(1, process.host.size() - 2);
            }
            process.port = static_cast<std::uint16_t>(std::stoi(where.substr(colon + 1)));
            return true;
        }
        if (!open) {
            break;
        }
    }
    error = "the exporter did not say where it listens; it wrote: " + process.error_output;
    return false;
}

int stop_exporter(exporter_process& process) {
    int status = -1;
    if (process.pid > 0) {
        kill(process.pid, SIGTERM);
        status = wait_status(process.pid, 10);
        process.pid = -1;
    }
    if (process.err_fd >= 0) {
        close(process.err_fd);
        process.err_fd = -1;
    }
    return status;
}

finished_run run_exporter(const std::vector<std::string>& arguments, const start_setting& setting) {
    finished_run run;
    int err_fd = -1;
    int out_fd = -1;
    const pid_t pid = spawn(arguments, setting, err_fd, &out_fd);
    if (pid < 0) {
        return run;
    }
    const auto deadline = steady_clock::now() + std::chrono::seconds(60);
    bool out_open = true;
    bool err_open = true;
    while ((out_open || err_open) && steady_clock::now() < deadline) {
        if (out_open) {
            out_open = read_some(out_fd, run.out, 50);
        }
        if (err_open) {
            err_open = read_some(err_fd, run.err, 50);
        }
    }
    close(out_fd);
    close(err_fd);
    kill(pid, SIGKILL);  // a no-op when it has ended, as it should have
    run.exit_status = wait_status(pid, 10);
    run.out = without_carriage_returns(run.out);
    run.err = without_carriage_returns(run.err);
    return run;
}

http_answer http_request(const std::string& host, std::uint16_t port, const std::string& method,
                         const std::string& target, const header_list& headers,
                         const std::string& source) {
    http_answer answer;
    try {
        asio::io_context io;
        const tcp::endpoint exporter(asio::ip::make_address(host), port);
        tcp::socket socket(io, exporter.protocol());
        if (!source.empty()) {
            socket.bind(tcp::endpoint(asio::ip::make_address(source), 0));
        }
        socket.connect(exporter);
        answer = exchange_over(socket, host, method, target, headers);
    } catch (const std::exception& fault) {
        answer.body = fault.what();
    }
    return answer;
}

std::string http_answer::field(const std::string& name) const {
    for (const auto& [key, value] : fields) {
        if (boost::beast::iequals(key, name)) {
            return value;
        }
    }
    return {};
}

std::string raw_exchange(const std::string& host, std::uint16_t port, const std::string& bytes) {
    std::string received;
    try {
        asio::io_context io;
        tcp::socket socket(io);
        socket.connect(tcp::endpoint(asio::ip::make_address(host), port));
        asio::write(socket, asio::buffer(bytes));
        const int fd = socket.native_handle();
        const auto deadline = steady_clock::now() + std::chrono::seconds(10);
        while (steady_clock::now() < deadline && read_some(fd, received, 100)) {
        }
    } catch (const std::exception& fault) {
        received += fault.what();
    }
    return received;
}
