// Runs the tool as a child process and collects what it wrote and its status.
//
// The command comes from STATUS_QUERY_COMMAND (words split on spaces, for
// example "wine64 /path/status-query.exe"), or is the binary this suite was
// built with. A Windows build (a command ending in ".exe") ends its lines in
// CR LF; the results here have them turned into LF, and a lone LF marked.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

#include "support/child_process.h"

enum class StandardOutput { captured, closed, full_device };

struct LaunchOptions {
    StandardOutput output = StandardOutput::captured;
    bool without_program_name = false;  // argv is empty: not even argv[0]
};

using ToolProcess = ChildProcess;

struct ToolResult {
    int exit_status = -1;  // 0 to 255, or 128 + signal number
    std::string out;
    std::string err;
};

// What every failed run prints and how it exits, as a POSIX status (a Windows
// build's -1 arrives through Wine as 255).
inline const char* const no_counts = "users:0 maxusers:0\n";
inline constexpr int failure_status = 255;

std::vector<std::string> tool_command();

// True when the suite drives the binary it was built with, not an override.
bool runs_built_binary();

// The program name the tool sees as argv[0].
std::string invoked_program_name();

bool start_tool(const std::vector<std::string>& arguments, ToolProcess& process,
                const LaunchOptions& options = {});

// Reads both streams to their end and waits for the exit. A child still
// running after `limit_seconds` is killed and reported with status -1.
ToolResult finish_tool(ToolProcess& process, int limit_seconds = 60);

ToolResult run_tool(const std::vector<std::string>& arguments, const LaunchOptions& options = {});
