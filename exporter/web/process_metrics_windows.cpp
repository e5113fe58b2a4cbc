// The process_* metrics from the process's own counters on Windows: its
// times, its handles, its working set and private bytes. Windows sets no
// limit on open files, so process_max_fds is left out.
#include <windows.h>

#include <psapi.h>

#include "exporter/web/process_metrics.h"

namespace {

// A FILETIME counts 100-nanosecond steps; as a date, from 1601.
double seconds_of(const FILETIME& time) {
    const ULONGLONG steps =
        (static_cast<ULONGLONG>(time.dwHighDateTime) << 32) | time.dwLowDateTime;
    return static_cast<double>(steps) / 1e7;
}

constexpr double seconds_from_1601_to_1970 = 11644473600.0;

}  // namespace

std::optional<process_state> read_process_state() {
    const HANDLE self = GetCurrentProcess();
    FILETIME created{};
    FILETIME ended{};
    FILETIME kernel{};
    FILETIME user{};
    PROCESS_MEMORY_COUNTERS_EX memory{};
    DWORD handles = 0;
    if (GetProcessTimes(self, &created, &ended, &kernel, &user) == 0 ||
        GetProcessMemoryInfo(self, reinterpret_cast<PROCESS_MEMORY_COUNTERS*>(&memory),
                             sizeof memory) == 0 ||
        GetProcessHandleCount(self, &handles) == 0) {
        return std::nullopt;
    }
    process_state state;
    state.cpu_seconds = seconds_of(kernel) + seconds_of(user);
    state.start_time_seconds = seconds_of(created) - seconds_from_1601_to_1970;
    state.open_fds = handles;
    state.resident_bytes = memory.WorkingSetSize;
    state.virtual_bytes = memory.PrivateUsage;
    return state;
}
