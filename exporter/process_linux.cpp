// The exporter's process on Linux: signals, the open-file limit.
#include <sys/resource.h>

#include <algorithm>
#include <csignal>

#include "exporter/process.h"

std::optional<int> run_under_service_manager(const std::function<int(stop_hook&)>&) {
    return std::nullopt;  // systemd runs it as any process
}

void prepare_process() {
    // Until the exporter takes SIGHUP, it is ignored rather than fatal; a
    // write to a pipe whose reader is gone (standard error under a
    // supervisor that went away) fails instead of ending the process.
    (void)std::signal(SIGHUP, SIG_IGN);
    (void)std::signal(SIGPIPE, SIG_IGN);
}

std::string refused_by_this_system(const exporter_options&) {
    return {};
}

std::optional<std::uint64_t> raise_open_file_limit(std::uint64_t wanted) {
    rlimit limit{};
    if (getrlimit(RLIMIT_NOFILE, &limit) != 0) {
        return std::nullopt;
    }
    if (limit.rlim_cur != RLIM_INFINITY && limit.rlim_cur < wanted) {
        const rlim_t old_soft = limit.rlim_cur;
        limit.rlim_cur = limit.rlim_max == RLIM_INFINITY
                             ? static_cast<rlim_t>(wanted)
                             : std::min(static_cast<rlim_t>(wanted), limit.rlim_max);
        if (setrlimit(RLIMIT_NOFILE, &limit) != 0) {
            limit.rlim_cur = old_soft;
        }
    }
    return limit.rlim_cur == RLIM_INFINITY ? wanted : static_cast<std::uint64_t>(limit.rlim_cur);
}

std::shared_ptr<void> on_reload_request(boost::asio::io_context& io, std::function<void()> reload) {
    // An operator's SIGHUP reads the files again, and never ends the exporter.
    auto hangup = std::make_shared<boost::asio::signal_set>(io, SIGHUP);
    struct on_hangup {
        boost::asio::signal_set* set;
        std::function<void()> reload;
        void operator()(const boost::system::error_code& error, int) const {
            if (error) {
                return;
            }
            reload();
            set->async_wait(*this);
        }
    };
    hangup->async_wait(on_hangup{hangup.get(), std::move(reload)});
    return hangup;
}
