#include "package/entry_names.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <iterator>
#include <optional>
#include <set>

namespace tuvelu {
namespace {

bool IsReservedDeviceName(std::string_view name) {
  // The device names are reserved with any extension, and Windows ignores
  // blanks before the extension.
  std::string_view stem = name.substr(0, name.find('.'));
  while (!stem.empty() && stem.back() == ' ') stem.remove_suffix(1);
  static constexpr std::array<std::string_view, 6> kDevices{"CON", "PRN", "AUX", "NUL",
                                                            "CONIN$", "CONOUT$"};
  for (const std::string_view device : kDevices) {
    if (SameFileName(stem, device)) return true;
  }
  if (stem.size() == 4 && (SameFileName(stem.substr(0, 3), "COM") ||
                           SameFileName(stem.substr(0, 3), "LPT"))) {
    return stem[3] >= '0' && stem[3] <= '9';
  }
  // COM and LPT with a superscript digit one, two or three.
  if (stem.size() == 5 && (SameFileName(stem.substr(0, 3), "COM") ||
                           SameFileName(stem.substr(0, 3), "LPT"))) {
    const std::string_view tail = stem.substr(3);
    return tail == "\xC2\xB9" || tail == "\xC2\xB2" || tail == "\xC2\xB3";
  }
  return false;
}

}  // namespace

std::string EntryNameProblem(std::string_view name) {
  if (name.empty()) return "empty name";
  if (name == "." || name == "..") return "relative folder name";
  if (!Utf16Of(name)) return "name is not valid text";
  if (Utf16Length(name) > 255) return "name too long";
  for (const char c : name) {
    const auto byte = static_cast<unsigned char>(c);
    if (c == '/' || c == '\\') return "name inside a folder, or a folder";
    if (c == ':') return "drive letter or stream name";
    if (byte < 0x20 || c == '<' || c == '>' || c == '"' || c == '|' || c == '?' || c == '*') {
      return "character not allowed in a file name";
    }
  }
  if (name.back() == '.' || name.back() == ' ') return "trailing dot or blank";
  if (IsReservedDeviceName(name)) return "reserved device name";
  return {};
}

void CheckEntryNames(const std::vector<ZipEntry>& entries) {
  std::set<std::u16string> seen;
  for (const ZipEntry& entry : entries) {
    std::string problem = EntryNameProblem(entry.name);
    if (problem.empty() && (SameFileName(entry.name, kStagingDirectoryName) ||
                            SameFileName(entry.name, kPackageFileName) ||
                            SameFileName(entry.name, kHighestVersionFileName))) {
      problem = "name used by the installer";
    }
    if (problem.empty() && !seen.insert(FileNameKey(entry.name)).second) {
      problem = "named twice";
    }
    if (!problem.empty()) throw ZipError("entry \"" + entry.name + "\" refused: " + problem);
  }
}

}  // namespace tuvelu
