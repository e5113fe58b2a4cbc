// Starting the tool as a child process with pipes on its output, and
// collecting what it wrote, its exit status, and its line endings.
#include "tool_process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <iterator>
#include <sstream>

std::vector<std::string> tool_command() {
    const char* override_command = std::getenv("STATUS_QUERY_COMMAND");
    if (override_command != nullptr && *override_command != '\0') {
        std::vector<std::string> words;
        std::istringstream split(override_command);
        for (std::string word; split >> word;) {
            words.push_back(word);
        }
        return words;
    }
    return {STATUS_QUERY_BINARY};
}

bool runs_built_binary() {
    const std::vector<std::string> command = tool_command();
    return command.size() == 1 && command[0] == STATUS_QUERY_BINARY;
}

namespace {

bool ends_with(const std::string& text, const std::string& tail) {
    return text.size() >= tail.size() &&
           text.compare(text.size() - tail.size(), tail.size(), tail) == 0;
}

// A Windows build writes its lines in text mode, ending in CR LF.
bool runs_windows_build() {
    return ends_with(tool_command().back(), ".exe");
}

// Wine hands a Windows program its Unix path as a path on drive Z.
bool runs_under_wine() {
    const std::vector<std::string> command = tool_command();
    return command.size() > 1 && (ends_with(command[0], "wine64") || ends_with(command[0], "wine"));
}

// Turns CR LF into LF, and marks a lone LF, which a Windows build must not write.
std::string unix_line_ends(const std::string& text) {
    std::string lines;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n') {
            continue;
        }
        if (text[i] == '\n' && (i == 0 || text[i - 1] != '\r')) {
            lines += "<LF without CR>";
        }
        lines += text[i];
    }
    return lines;
}

}  // namespace

std::string invoked_program_name() {
    std::string name = tool_command().back();
    if (runs_under_wine()) {
        std::replace(name.begin(), name.end(), '/', '\\');
        name = "Z:" + name;
    }
    return name;
}

bool start_tool(const std::vector<std::string>& arguments, ToolProcess& process,
                const LaunchOptions& options) {
    std::vector<std::string> words = tool_command();
    words.insert(words.end(), arguments.begin(), arguments.end());
    std::vector<char*> argv;
    std::transform(words.begin(), words.end(), std::back_inserter(argv),
                   [](std::string& word) { return word.data(); });
    argv.push_back(nullptr);
    const std::string program = words[0];

    int out_pipe[2];
    int err_pipe[2];
    if (pipe2(out_pipe, O_CLOEXEC) != 0 || pipe2(err_pipe, O_CLOEXEC) != 0) {
        return false;
    }
    const pid_t pid = fork();
    if (pid < 0) {
        return false;
    }
    if (pid == 0) {
        const int null_fd = open("/dev/null", O_RDONLY);
        dup2(null_fd, STDIN_FILENO);
        if (options.output == StandardOutput::captured) {
            dup2(out_pipe[1], STDOUT_FILENO);
        } else if (options.output == StandardOutput::full_device) {
            dup2(open("/dev/full", O_WRONLY), STDOUT_FILENO);
        } else {
            close(STDOUT_FILENO);
        }
        dup2(err_pipe[1], STDERR_FILENO);
        char* no_arguments[] = {nullptr};
        execvp(program.c_str(), options.without_program_name ? no_arguments : argv.data());
        _exit(127);
    }
    close(out_pipe[1]);
    close(err_pipe[1]);
    process.pid = pid;
    process.out_fd = out_pipe[0];
    process.err_fd = err_pipe[0];
    return true;
}

ToolResult finish_tool(ToolProcess& process, int limit_seconds) {
    ToolResult result;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(limit_seconds);
    pollfd streams[2] = {{process.out_fd, POLLIN, 0}, {process.err_fd, POLLIN, 0}};
    std::string* sinks[2] = {&result.out, &result.err};
    int open_streams = 2;
    bool overdue = false;
    while (open_streams > 0) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) {
            overdue = true;
            break;
        }
        if (poll(streams, 2, static_cast<int>(left.count())) < 0) {
            continue;
        }
        for (int i = 0; i < 2; ++i) {
            if (streams[i].fd < 0 || streams[i].revents == 0) {
                continue;
            }
            char buffer[4096];
            const ssize_t got = read(streams[i].fd, buffer, sizeof buffer);
            if (got > 0) {
                sinks[i]->append(buffer, static_cast<std::size_t>(got));
            } else {
                close(streams[i].fd);
                streams[i].fd = -1;
                --open_streams;
            }
        }
    }
    if (overdue) {
        kill(process.pid, SIGKILL);
    }
    for (const pollfd& stream : streams) {
        if (stream.fd >= 0) {
            close(stream.fd);
        }
    }
    process.out_fd = -1;
    process.err_fd = -1;
    int status = 0;
    waitpid(process.pid, &status, 0);
    process.pid = -1;
    if (overdue) {
        result.exit_status = -1;
    } else if (WIFEXITED(status)) {
        result.exit_status = WEXITSTATUS(status);
    } else if (WIFSIGNALED(status)) {
        result.exit_status = 128 + WTERMSIG(status);
    }
    if (runs_windows_build()) {
        result.out = unix_line_ends(result.out);
        result.err = unix_line_ends(result.err);
    }
    return result;
}

ToolResult run_tool(const std::vector<std::string>& arguments, const LaunchOptions& options) {
    ToolProcess process;
    if (!start_tool(arguments, process, options)) {
        ToolResult failed;
        failed.err = "could not start the tool";
        return failed;
    }
    return finish_tool(process);
}
