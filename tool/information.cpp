// The tool's --help text and --version line.
#include <cstdio>

#include "tool/status_query.h"

namespace {

constexpr const char* help_text =
    "Usage: status-query <server-address> [server-port]\n"
    "       status-query --help | --version\n"
    "\n"
    "Asks the server at <server-address> (a numeric IPv4 address or a host name)\n"
    "for its user count and max user count with one UDP query to [server-port]\n"
    "(5121 when left out), waits at most ten seconds for the answer, and prints\n"
    "one line on standard output:\n"
    "\n"
    "  users:N maxusers:M\n"
    "\n"
    "The line is written on every run. A count that could not be read is 0, and\n"
    "the reason is one line on standard error.\n"
    "\n"
    "Exit status: 0 when both counts were read and the line was written,\n"
    "255 otherwise (-1 on Windows).\n";

bool write_to_stdout(const char* text) {
    return std::fputs(text, stdout) >= 0 && std::fflush(stdout) == 0 && std::ferror(stdout) == 0;
}

}  // namespace

bool write_help() {
    return write_to_stdout(help_text);
}

bool write_version() {
    return write_to_stdout("status-query " STATUS_QUERY_VERSION "\n");
}
