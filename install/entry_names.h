#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "install/zip_reader.h"

namespace tuvelu {

// The package is expanded here first, on the application directory's volume,
// so that placing a file is a rename.
inline constexpr char kStagingDirectoryName[] = ".tuvelu-staging";

// Why a package entry's name cannot become a file of the application
// directory, or "" when it can: it must be one plain, valid Windows file name
// (no folder, no separator, no drive, no device name, no forbidden
// character, no trailing dot or blank) in valid UTF-8.
std::string EntryNameProblem(std::string_view name);

// Windows compares file names without regard to case.
bool SameFileName(std::string_view a, std::string_view b);

// Every entry must become one file of the application directory, and no two
// entries the same file. Raises ZipError naming the first entry that cannot.
// The installer and the release tool both run this check.
void CheckEntryNames(const std::vector<ZipEntry>& entries);

}  // namespace tuvelu
