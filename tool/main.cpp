// The entry point of status-query: --help and --version alone, else one run.
#include <cstring>

#include "tool/status_query.h"

int main(int argc, char** argv) {
    // A word that begins with two hyphens is never a host name or an address,
    // so taking these two as requests for information loses no query.
    if (argc == 2 && std::strcmp(argv[1], "--help") == 0) {
        return write_help() ? 0 : -1;
    }
    if (argc == 2 && std::strcmp(argv[1], "--version") == 0) {
        return write_version() ? 0 : -1;
    }
    return run_status_query(argc, argv);
}
