#pragma once

#include <string>
#include <string_view>

namespace tuvelu {

// Why a package entry's name cannot become a file of the application
// directory, or "" when it can: it must be one plain, valid Windows file name
// (no folder, no separator, no drive, no device name, no forbidden
// character, no trailing dot or blank) in valid UTF-8.
std::string EntryNameProblem(std::string_view name);

// Windows compares file names without regard to case.
bool SameFileName(std::string_view a, std::string_view b);

}  // namespace tuvelu
