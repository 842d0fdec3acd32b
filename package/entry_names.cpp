#include "package/entry_names.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <iterator>
#include <optional>
#include <set>

#include "package/upcase_table.h"

namespace tuvelu {
namespace {

// UTF-16 code units of valid UTF-8 text; nothing when the text is not valid
// (overlong forms, surrogates and values past U+10FFFF are not).
std::optional<std::u16string> Utf16Of(std::string_view text) {
  std::u16string units;
  units.reserve(text.size());
  for (std::size_t i = 0; i < text.size();) {
    const auto lead = static_cast<std::uint8_t>(text[i]);
    std::size_t length;
    std::uint32_t code;
    if (lead < 0x80) {
      units.push_back(lead);
      ++i;
      continue;
    } else if ((lead & 0xE0) == 0xC0) {
      length = 2;
      code = lead & 0x1F;
    } else if ((lead & 0xF0) == 0xE0) {
      length = 3;
      code = lead & 0x0F;
    } else if ((lead & 0xF8) == 0xF0) {
      length = 4;
      code = lead & 0x07;
    } else {
      return std::nullopt;
    }
    if (i + length > text.size()) return std::nullopt;
    for (std::size_t k = 1; k < length; ++k) {
      const auto next = static_cast<std::uint8_t>(text[i + k]);
      if ((next & 0xC0) != 0x80) return std::nullopt;
      code = (code << 6) | (next & 0x3F);
    }
    static constexpr std::array<std::uint32_t, 5> kSmallest{0, 0, 0x80, 0x800, 0x10000};
    if (code < kSmallest[length] || code > 0x10FFFF || (code >= 0xD800 && code <= 0xDFFF)) {
      return std::nullopt;
    }
    if (code >= 0x10000) {
      code -= 0x10000;
      units.push_back(static_cast<char16_t>(0xD800 + (code >> 10)));
      units.push_back(static_cast<char16_t>(0xDC00 + (code & 0x3FF)));
    } else {
      units.push_back(static_cast<char16_t>(code));
    }
    i += length;
  }
  return units;
}

char16_t Upcase(char16_t unit) {
  const auto run = std::upper_bound(std::begin(kUpcaseRuns), std::end(kUpcaseRuns), unit,
                                    [](char16_t code, const UpcaseRun& r) { return code < r.first; });
  if (run == std::begin(kUpcaseRuns)) return unit;
  const UpcaseRun& candidate = *(run - 1);
  if (unit > candidate.last || (unit - candidate.first) % candidate.stride != 0) return unit;
  return static_cast<char16_t>(unit + candidate.delta);
}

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

// A name shaped like a short (8.3) name that Windows makes for a long one,
// "TUVEL~1.EXE": on a volume with short names it may already be another
// file's second name. A base of at most 8 units holding a "~" followed by a
// digit, at most one dot, an extension of at most 3 units.
bool LooksLikeShortName(std::string_view name) {
  const std::size_t dot = name.rfind('.');
  const std::string_view base = name.substr(0, dot);
  const std::string_view extension = dot == std::string_view::npos ? std::string_view{} : name.substr(dot + 1);
  if (base.find('.') != std::string_view::npos) return false;
  if (base.empty() || Utf16Length(base) > 8 || Utf16Length(extension) > 3) return false;
  for (std::size_t at = base.find('~'); at != std::string_view::npos; at = base.find('~', at + 1)) {
    if (at + 1 < base.size() && base[at + 1] >= '0' && base[at + 1] <= '9') return true;
  }
  return false;
}

}  // namespace

std::u16string FileNameKey(std::string_view name) {
  std::optional<std::u16string> units = Utf16Of(name);
  if (!units) {
    // Lone low surrogates: never the key of valid text.
    std::u16string key;
    for (const char byte : name) key.push_back(static_cast<char16_t>(0xDC00 + static_cast<std::uint8_t>(byte)));
    return key;
  }
  for (char16_t& unit : *units) unit = Upcase(unit);
  return *units;
}

bool SameFileName(std::string_view a, std::string_view b) { return FileNameKey(a) == FileNameKey(b); }

std::size_t Utf16Length(std::string_view utf8) {
  const std::optional<std::u16string> units = Utf16Of(utf8);
  return units ? units->size() : utf8.size();
}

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
  if (LooksLikeShortName(name)) return "shaped like a short (8.3) name, which may be another file's";
  return {};
}

bool IsInstallerName(std::string_view name) {
  const std::string_view staging = kStagingDirectoryName;
  return SameFileName(name, kPackageFileName) ||
         (name.size() >= staging.size() && SameFileName(name.substr(0, staging.size()), staging));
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
