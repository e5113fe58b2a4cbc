// The exporter's process on Windows: the service manager, no open-file
// limit, no systemd, no SIGHUP.
#include "exporter/process.h"
#include "exporter/service_windows.h"

std::optional<int> run_under_service_manager(const std::function<int(stop_hook&)>& run) {
    if (!started_by_service_manager()) {
        return std::nullopt;
    }
    return run_as_windows_service(run);
}

void prepare_process() {}

std::string refused_by_this_system(const exporter_options& options) {
    if (options.systemd_socket) {
        return "--web.systemd-socket is for Linux: Windows has no systemd";
    }
    return {};
}

std::optional<std::uint64_t> raise_open_file_limit(std::uint64_t) {
    return std::nullopt;
}

std::shared_ptr<void> on_reload_request(boost::asio::io_context&, std::function<void()>) {
    return nullptr;  // an operator reloads through /-/reload, or a change to a file
}
