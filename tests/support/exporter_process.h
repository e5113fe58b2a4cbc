// Runs status-query-exporter as a child process for the end-to-end suite and
// talks HTTP to it.
//
// The command comes from STATUS_QUERY_EXPORTER_COMMAND (words split on
// spaces, for example "wine64 /path/status-query-exporter.exe"), or is the
// binary this suite was built with.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

std::vector<std::string> exporter_command();

struct exporter_process {
    pid_t pid = -1;
    int err_fd = -1;
    std::string host;  // where it said it listens
    std::uint16_t port = 0;
    std::string error_output;  // standard error up to its listening line
};

// How the exporter is started beside its arguments: the words of a command
// that runs it (prlimit, say), and whether its standard error is named to it
// as systemd's journal (JOURNAL_STREAM), as systemd does.
struct start_setting {
    std::vector<std::string> prefix;
    bool as_journal = false;
};

// Starts the exporter with `arguments` and waits (up to 60 s) for the first
// line of its log that says where it listens (msg="listening on"
// address=ADDRESS:PORT). Returns false with `error` set when it
// did not get that far; the process is then stopped.
bool start_exporter(const std::vector<std::string>& arguments, exporter_process& process,
                    std::string& error, const start_setting& setting = {});

// Reads the standard error of an exporter already started (its `pid` and
// `err_fd` set) until the first line of its log that says where it listens,
// at most 60 s. Returns false with `error` set when it did not get that far.
bool await_listening(exporter_process& process, std::string& error);

// Stops it with SIGTERM (SIGKILL after ten seconds) and waits for it.
// Returns its exit status, or 128 + the signal that ended it.
int stop_exporter(exporter_process& process);

struct finished_run {
    int exit_status = -1;
    std::string out;
    std::string err;  // CR LF turned into LF
};

// Runs the exporter to its end (for --help and the like), at most 60 s.
finished_run run_exporter(const std::vector<std::string>& arguments,
                          const start_setting& setting = {});

using header_list = std::vector<std::pair<std::string, std::string>>;

struct http_answer {
    unsigned status = 0;  // 0: no answer
    std::string body;
    std::string content_type;
    std::string allow;
    header_list fields;  // every field of the answer's header

    // The value of the field `name` (any case), or empty.
    std::string field(const std::string& name) const;
};

// One request on a connection of its own, from `source` when given (another
// loopback address, to be another client).
http_answer http_request(const std::string& host, std::uint16_t port, const std::string& method,
                         const std::string& target, const header_list& headers = {},
                         const std::string& source = {});

// Sends `bytes` as they are and reads until the exporter closes the
// connection (at most ten seconds).
std::string raw_exchange(const std::string& host, std::uint16_t port, const std::string& bytes);
