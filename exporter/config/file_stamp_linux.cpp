// A file's stamp from stat(2).
#include <sys/stat.h>

#include "exporter/config/file_stamp.h"

file_stamp stamp_of(const std::string& path) {
    file_stamp stamp;
    stamp.path = path;
    struct stat seen {};
    if (stat(path.c_str(), &seen) == 0) {
        stamp.modified =
            static_cast<long long>(seen.st_mtim.tv_sec) * 1000000000LL + seen.st_mtim.tv_nsec;
        stamp.size = static_cast<long long>(seen.st_size);
        stamp.device = static_cast<unsigned long long>(seen.st_dev);
        stamp.file = static_cast<unsigned long long>(seen.st_ino);
    }
    return stamp;
}
