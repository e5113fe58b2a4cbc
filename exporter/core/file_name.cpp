// Names beside a file, by the separators of the system built for.
#include "exporter/core/file_name.h"

#include <filesystem>

namespace {

constexpr bool windows_names = std::filesystem::path::preferred_separator == '\\';
constexpr const char* separators = windows_names ? "/\\" : "/";

bool has_drive(const std::string& name) {
    return windows_names && name.size() >= 2 && name[1] == ':';
}

}  // namespace

std::string name_beside(const std::string& naming_file, const std::string& name) {
    // A drive with no folder after it ("D:cert.pem") is that drive's folder
    // in force, which no other file's folder can stand in for.
    if (name.empty() || name.find_first_of(separators) == 0 || has_drive(name)) {
        return name;
    }
    const std::size_t last = naming_file.find_last_of(separators);
    if (last != std::string::npos) {
        return naming_file.substr(0, last + 1) + name;
    }
    return has_drive(naming_file) ? naming_file.substr(0, 2) + name : name;
}
