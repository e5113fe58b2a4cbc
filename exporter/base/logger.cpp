// The log's settings and the one lock that keeps lines whole.
#include "exporter/base/logger.h"

#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>

namespace {

std::atomic<int> least_level{static_cast<int>(log_level::info)};
std::atomic<int> line_format{static_cast<int>(log_format::logfmt)};
std::mutex writing;

// systemd names the stream it connected to standard error as DEVICE:INODE;
// a stream redirected since (a file, a pipe) is another one.
bool standard_error_is_journal() {
    const char* named = std::getenv("JOURNAL_STREAM");
    struct stat status {};
    if (named == nullptr || fstat(2, &status) != 0) {
        return false;
    }
    const std::string own = std::to_string(static_cast<unsigned long long>(status.st_dev)) + ":" +
                            std::to_string(static_cast<unsigned long long>(status.st_ino));
    return own == named;
}

// Read once: the stream does not change while the exporter runs.
bool to_journal() {
    static const bool journal = standard_error_is_journal();
    return journal;
}

}  // namespace

const char* line_prefix(log_level level) {
    return to_journal() ? journal_priority_prefix(level) : "";
}

void configure_log(log_level least, log_format format) {
    least_level = static_cast<int>(least);
    line_format = static_cast<int>(format);
}

bool logs(log_level level) {
    return static_cast<int>(level) >= least_level.load(std::memory_order_relaxed);
}

void log(log_level level, std::string_view message, std::initializer_list<log_field> fields) {
    if (!logs(level)) {
        return;
    }
    const std::string line =
        line_prefix(level) + log_line(static_cast<log_format>(line_format.load()),
                                      std::chrono::system_clock::now(), level, message, fields);
    const std::lock_guard<std::mutex> held(writing);
    // A line that cannot be written has nowhere else to go.
    (void)std::fputs(line.c_str(), stderr);
    (void)std::fflush(stderr);
}
