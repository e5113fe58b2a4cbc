// What tells whether a file has changed since it was read: its write time,
// size and identity (a file replaced by a rename is another file, though its
// time may not move). Each system gives its finest: on Linux nanoseconds and
// the device and inode, on Windows 100-ns units and the volume's serial
// number and the file index.
#pragma once

#include <string>

struct file_stamp {
    std::string path;
    long long modified = 0;  // in the system's units; 0 and size -1 for a file that is not there
    long long size = -1;
    unsigned long long device = 0;
    unsigned long long file = 0;  // the inode, or the file index
    bool operator==(const file_stamp&) const = default;
};

file_stamp stamp_of(const std::string& path);
