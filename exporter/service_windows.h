// status-query-exporter as a Windows service: told apart from a run from a
// console by its parent, the service manager; the same serving as main's,
// under the manager's dispatcher; stop and shutdown answered; standard error
// in a log file.
#pragma once

#include <functional>

#include "exporter/stop_hook.h"

// True when the service manager (services.exe) started this process.
bool started_by_service_manager();

// Runs `run` as the service status-query-exporter (or whatever name the
// service was given): standard error goes to
// %ProgramData%\status-query\status-query-exporter.log, the service's stop
// and shutdown call the hook `run` is given, and the status `run` returns is
// the service's exit code (0, or a service-specific code). Returns it.
int run_as_windows_service(const std::function<int(stop_hook&)>& run);
