// A file named by another, as the web configuration names its certificates:
// a relative name is read beside the naming file, by the system's rules for
// names (Windows takes \ as well as /, and a drive letter before either).
#pragma once

#include <string>

// `name` as given when it is absolute, else in the folder of `naming_file`.
std::string name_beside(const std::string& naming_file, const std::string& name);
