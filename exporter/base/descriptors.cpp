// The counts of sockets not made, and the log line that says so.
#include "exporter/base/descriptors.h"

#include <atomic>
#include <chrono>

#include "exporter/base/logger.h"

namespace {

std::atomic<std::uint64_t> counts[descriptor_use_count] = {};
std::atomic<std::chrono::steady_clock::rep> last_said{0};
constexpr std::chrono::seconds said_every{10};

}  // namespace

bool out_of_descriptors(const boost::system::error_code& error) {
    return error == boost::system::errc::too_many_files_open ||
           error == boost::system::errc::too_many_files_open_in_system ||
           error == boost::system::errc::no_buffer_space;
}

void note_out_of_descriptors(descriptor_use use) {
    counts[static_cast<int>(use)].fetch_add(1, std::memory_order_relaxed);
    const auto now = std::chrono::steady_clock::now().time_since_epoch().count();
    auto before = last_said.load(std::memory_order_relaxed);
    const auto every = std::chrono::duration_cast<std::chrono::steady_clock::duration>(said_every);
    if (now - before < every.count() || !last_said.compare_exchange_strong(before, now)) {
        return;
    }
    log(log_level::error,
        "out of file descriptors: connections or probes were refused; raise the open-file limit "
        "(LimitNOFILE=) or lower --probe.max-in-flight and --web.max-connections",
        {{"wanted_for", use == descriptor_use::connection ? "connection" : "probe"}});
}

std::uint64_t out_of_descriptors_count(descriptor_use use) {
    return counts[static_cast<int>(use)].load(std::memory_order_relaxed);
}
