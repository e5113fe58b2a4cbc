// What the exporter's process does that differs by system; a body for each
// in process_linux.cpp and process_windows.cpp.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "exporter/core/asio.h"
#include "exporter/core/flags.h"
#include "exporter/stop_hook.h"

// Runs `run` as the service the system's service manager started, when it
// did (Windows), and returns its exit status; nothing otherwise.
std::optional<int> run_under_service_manager(const std::function<int(stop_hook&)>& run);

// What a process started by hand sets first (Linux: SIGHUP ignored until
// the exporter takes it, SIGPIPE ignored).
void prepare_process();

// What the flags ask that this system cannot give, in one line; empty when
// nothing.
std::string refused_by_this_system(const exporter_options& options);

// The open-file limit, its soft limit raised to `wanted` or as near as the
// hard limit lets it; none on Windows, which sets no such limit.
std::optional<std::uint64_t> raise_open_file_limit(std::uint64_t wanted);

// Calls `reload` on `io` each time an operator asks (SIGHUP on Linux; none
// on Windows) for as long as what it returns lives.
std::shared_ptr<void> on_reload_request(boost::asio::io_context& io, std::function<void()> reload);
