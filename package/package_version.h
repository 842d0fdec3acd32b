#pragma once

#include <cstddef>
#include <string>

#include "package/zip_reader.h"
#include "platform/services.h"

namespace tuvelu {

// The package's "ver.info" entry, or nullptr when it holds none. Raises
// ZipError when two entries are that one file on Windows.
const ZipEntry* FindVersionEntry(const ZipReader& zip);

// The version a client reads from the package's "ver.info" once installed:
// its first line (the bytes before the first carriage return) in the system's
// ANSI code page. At most `limit` bytes of the line are read; `cut` tells
// that there were more.
struct PackageVersion {
  std::string text;
  bool cut = false;
};
PackageVersion ReadPackageVersion(ZipReader& zip, const ZipEntry& version_entry,
                                  SystemServices& system, std::size_t limit);

// Whether a client that installs the package then has `offered` as its
// installed version.
bool PackageInstallsVersion(ZipReader& zip, const ZipEntry& version_entry, SystemServices& system,
                            const std::string& offered);

}  // namespace tuvelu
