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
// UTF-8.
std::string EntryNameProblem(std::string_view name);

// Every entry must become one file of the application directory, and no two
// entries the same file. Raises ZipError naming the first entry that cannot.
// The installer and the release tool both run this check.
void CheckEntryNames(const std::vector<ZipEntry>& entries);

}  // namespace tuvelu
