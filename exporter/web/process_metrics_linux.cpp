// The process_* metrics from /proc/self and getrlimit, as Prometheus's client
// libraries read them on Linux.
#include <sys/resource.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

#include "exporter/web/process_metrics.h"

namespace {

// The seconds since the epoch at which the machine booted (btime in /proc/stat).
std::optional<double> boot_time() {
    std::ifstream stat("/proc/stat");
    std::string key;
    while (stat >> key) {
        if (key == "btime") {
            double seconds = 0;
            if (stat >> seconds) {
                return seconds;
            }
            return std::nullopt;
        }
        stat.ignore(1 << 20, '\n');
    }
    return std::nullopt;
}

std::uint64_t open_descriptors() {
    std::error_code failed;
    std::filesystem::directory_iterator entries("/proc/self/fd", failed);
    if (failed) {
        return 0;
    }
    const auto count = static_cast<std::uint64_t>(std::distance(begin(entries), end(entries)));
    return count > 0 ? count - 1 : 0;  // less the one this reading holds open
}

}  // namespace

std::optional<process_state> read_process_state() {
    std::ifstream stat_file("/proc/self/stat");
    std::string stat((std::istreambuf_iterator<char>(stat_file)), std::istreambuf_iterator<char>());
    // The command's name, in parentheses, may hold spaces: the fields count
    // from after its closing parenthesis, the third field being the first.
    const std::size_t close = stat.rfind(')');
    const std::optional<double> booted = boot_time();
    const long ticks = sysconf(_SC_CLK_TCK);
    const long page = sysconf(_SC_PAGESIZE);
    if (close == std::string::npos || !booted || ticks <= 0 || page <= 0) {
        return std::nullopt;
    }
    std::istringstream rest(stat.substr(close + 1));
    std::vector<std::string> fields{"", ""};
    for (std::string field; rest >> field;) {
        fields.push_back(field);
    }
    if (fields.size() < 25) {
        return std::nullopt;
    }
    process_state state;
    try {
        const double tick = 1.0 / static_cast<double>(ticks);
        state.cpu_seconds =
            static_cast<double>(std::stoull(fields[13]) + std::stoull(fields[14])) * tick;
        state.start_time_seconds = *booted + static_cast<double>(std::stoull(fields[21])) * tick;
        state.virtual_bytes = std::stoull(fields[22]);
        state.resident_bytes = std::stoull(fields[23]) * static_cast<std::uint64_t>(page);
    } catch (const std::exception&) {
        return std::nullopt;
    }
    state.open_fds = open_descriptors();
    rlimit files{};
    if (getrlimit(RLIMIT_NOFILE, &files) == 0) {
        state.max_fds = static_cast<std::uint64_t>(files.rlim_cur);
    }
    return state;
}
