// A file's stamp from GetFileInformationByHandle: the write time in 100-ns
// units and the file index, which stat() on Windows gives neither of (whole
// seconds, and no identity).
#include <windows.h>

#include "exporter/config/file_stamp.h"

namespace {

unsigned long long joined(DWORD high, DWORD low) {
    return (static_cast<unsigned long long>(high) << 32U) | low;
}

}  // namespace

file_stamp stamp_of(const std::string& path) {
    file_stamp stamp;
    stamp.path = path;
    // Opened for its attributes alone, sharing everything, so that an
    // administrator's editor may write, rename or delete it meanwhile.
    HANDLE file = CreateFileA(path.c_str(), FILE_READ_ATTRIBUTES,
                              FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                              OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE) {
        return stamp;
    }
    BY_HANDLE_FILE_INFORMATION seen{};
    if (GetFileInformationByHandle(file, &seen) != 0) {
        stamp.modified = static_cast<long long>(
            joined(seen.ftLastWriteTime.dwHighDateTime, seen.ftLastWriteTime.dwLowDateTime));
        stamp.size = static_cast<long long>(joined(seen.nFileSizeHigh, seen.nFileSizeLow));
        stamp.device = seen.dwVolumeSerialNumber;
        stamp.file = joined(seen.nFileIndexHigh, seen.nFileIndexLow);
    }
    CloseHandle(file);
    return stamp;
}
