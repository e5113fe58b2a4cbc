// The log's settings and the one lock that keeps lines whole.
#include "exporter/logger.h"

#include <atomic>
#include <chrono>
#include <cstdio>
#include <mutex>
#include <string>

namespace {

std::atomic<int> least_level{static_cast<int>(log_level::info)};
std::atomic<int> line_format{static_cast<int>(log_format::logfmt)};
std::mutex writing;

}  // namespace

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
    const std::string line = log_line(static_cast<log_format>(line_format.load()),
                                      std::chrono::system_clock::now(), level, message, fields);
    const std::lock_guard<std::mutex> held(writing);
    // A line that cannot be written has nowhere else to go.
    (void)std::fputs(line.c_str(), stderr);
    (void)std::fflush(stderr);
}
