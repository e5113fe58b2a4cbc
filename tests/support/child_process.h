// A child process a test started: its PID and the pipes of its standard
// output and error (-1 once closed).
#pragma once

#include <sys/types.h>

struct ChildProcess {
    pid_t pid = -1;
    int out_fd = -1;
    int err_fd = -1;
};
