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
// character, no trailing dot or blank, at most 255 UTF-16 units) in valid
// UTF-8. A name shaped like a short 8.3 name is a name like any other: it is
// refused only where it is another file's short name (the installer checks
// the application directory for that).
std::string EntryNameProblem(std::string_view name);

// Shaped like a short (8.3) name that Windows makes for a long one,
// "TUVEL~1.EXE": on a volume with short names it may be a second name of
// another file.
bool LooksLikeShortName(std::string_view name);

// What the release tool warns about a name shaped like a short name, or ""
// for any other name.
std::string ShortNameWarning(std::string_view name);

// A name the installer keeps for itself in the application directory: the
// package's, the staging area's, and any beginning like the staging area's
// (what a clean-up had to set aside) or the kept download's.
bool IsInstallerName(std::string_view name);

// Every entry must become one file of the application directory, and no two
// entries the same file. Raises ZipError naming the first entry that cannot.
// The installer and the release tool both run this check.
void CheckEntryNames(const std::vector<ZipEntry>& entries);

}  // namespace tuvelu
