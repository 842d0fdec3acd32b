/*
 * Decides whether the entries of a package may become files directly in the application directory,
 * and words the reason when one may not. CheckEntryNames drives it: a name passes
 * EntryNameProblem, then IsInstallerName, and only then does its key join the set that finds
 * duplicates. An empty string means no objection, so the first reason found is the one reported.
 * The short-name test stands apart: it yields a warning text and refuses nothing.
 */
#include "package/entry_names.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <iterator>
#include <optional>
#include <set>

namespace tuvelu {
namespace {

// Only the part before the first dot counts: "CON .tar.gz" gives the stem "CON ", which loses its
// blank and matches "CON".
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
    // Each superscript digit takes two bytes in UTF-8, hence a stem of five bytes where a plain
    // digit makes four.
    const std::string_view tail = stem.substr(3);
    return tail == "\xC2\xB9" || tail == "\xC2\xB2" || tail == "\xC2\xB3";
  }
  return false;
}

}  // namespace

std::string EntryNameProblem(std::string_view name) {
  if (name.empty()) return "empty name";
  if (name == "." || name == "..") return "relative folder name";
  // Tested before the length and, in CheckEntryNames, before the key, so both are taken from valid
  // text.
  if (!Utf16Of(name)) return "name is not valid text";
  if (Utf16Length(name) > 255) return "name too long";
  for (const char c : name) {
    // Where char is signed, the bytes of a non-ASCII letter are negative and would count as below
    // 0x20; the unsigned value keeps such names allowed.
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

// A base of at most 8 units holding a "~" followed by a digit, at most one
// dot, an extension of at most 3 units.
bool LooksLikeShortName(std::string_view name) {
  const std::size_t dot = name.rfind('.');
  // Without a dot, rfind gives npos and the base is the whole name. "TUVEL~1.EXE" splits into a
  // base of 7 and an extension of 3; ".A~1" has an empty base and does not count.
  const std::string_view base = name.substr(0, dot);
  const std::string_view extension = dot == std::string_view::npos ? std::string_view{} : name.substr(dot + 1);
  if (base.find('.') != std::string_view::npos) return false;
  if (base.empty() || Utf16Length(base) > 8 || Utf16Length(extension) > 3) return false;
  // A "~" without a digit does not end the search: "A~B~1" matches at its second one.
  for (std::size_t at = base.find('~'); at != std::string_view::npos; at = base.find('~', at + 1)) {
    if (at + 1 < base.size() && base[at + 1] >= '0' && base[at + 1] <= '9') return true;
  }
  return false;
}

std::string ShortNameWarning(std::string_view name) {
  if (!LooksLikeShortName(name)) return {};
  return "entry \"" + std::string(name) +
         "\" is shaped like a short (8.3) name: where another file of a client's application "
         "folder has it as its short name, the client refuses the package (the files failure) "
         "until that file is gone; a name without \"~\" and a digit never meets this";
}

bool IsInstallerName(std::string_view name) {
  const auto begins_like = [name](std::string_view prefix) {
    return name.size() >= prefix.size() && SameFileName(name.substr(0, prefix.size()), prefix);
  };
  return SameFileName(name, kPackageFileName) || SameFileName(name, kHighestVersionFileName) ||
         begins_like(kStagingDirectoryName) || begins_like(kKeptPackageName);
}

void CheckEntryNames(const std::vector<ZipEntry>& entries) {
  std::set<std::u16string> seen;
  for (const ZipEntry& entry : entries) {
    std::string problem = EntryNameProblem(entry.name);
    if (problem.empty() && IsInstallerName(entry.name)) {
      problem = "name used by the installer";
    }
    if (problem.empty() && !seen.insert(FileNameKey(entry.name)).second) {
      problem = "named twice";
    }
    if (!problem.empty()) throw ZipError("entry \"" + entry.name + "\" refused: " + problem);
  }
}

}  // namespace tuvelu
