// What tells whether a file has changed since it was read: its modification
// time, size and inode (a file replaced by a rename has a new inode though
// its time may not move).
#pragma once

#include <string>

struct file_stamp {
    std::string path;
    long long modified = 0;  // nanoseconds; 0 and size -1 for a file that is not there
    long long size = -1;
    unsigned long long inode = 0;
    bool operator==(const file_stamp&) const = default;
};

file_stamp stamp_of(const std::string& path);
