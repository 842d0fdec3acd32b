#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "package/zip_reader.h"
#include "platform/file_names.h"
#include "vocabulary/app_directory.h"

namespace tuvelu {

// Why a package entry's name cannot become a file of the application
// directory, or "" when it can: it must be one plain, valid Windows file name
// (no folder, no separator, no drive, no device name, no forbidden
// character, no trailing dot or blank, at most 255 UTF-16 units, not shaped
// like a short 8.3 name such as "TUVEL~1.EXE", which on a volume with short
// names can be a second name of another file) in valid UTF-8.
std::string EntryNameProblem(std::string_view name);

// A name the installer keeps for itself in the application directory: the
// package's, the staging area's, and any beginning like the staging area's
// (what a clean-up had to set aside).
bool IsInstallerName(std::string_view name);

// Every entry must become one file of the application directory, and no two
// entries the same file. Raises ZipError naming the first entry that cannot.
// The installer and the release tool both run this check.
void CheckEntryNames(const std::vector<ZipEntry>& entries);

}  // namespace tuvelu
