/*
 * Refuses a package whose entry names could not all be plain, distinct files in a single Windows
 * folder. CheckEntryNames takes the entries in order, puts each name through the checks on its own
 * text, then compares it with the installer's staging folder and with the names before it. The
 * first problem throws, so one bad name refuses the whole list.
 */
#include "install/entry_names.h"

#include <array>
#include <cstdint>
#include <unordered_set>

namespace tuvelu {
namespace {

std::string FoldedName(std::string_view name) {
  std::string folded(name);
  for (char& c : folded) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return folded;
}

char AsciiUpper(char c) { return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c; }

// Decodes each sequence to its code point, because correct lead and continuation bits alone do not
// make valid UTF-8.
bool IsValidUtf8(std::string_view text) {
  for (std::size_t i = 0; i < text.size();) {
    const auto lead = static_cast<std::uint8_t>(text[i]);
    std::size_t length;
    std::uint32_t code;
    if (lead < 0x80) {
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
      return false;
    }
    // Must precede the loop below, which would otherwise read past the end of a truncated
    // sequence.
    if (i + length > text.size()) return false;
    for (std::size_t k = 1; k < length; ++k) {
      const auto next = static_cast<std::uint8_t>(text[i + k]);
      if ((next & 0xC0) != 0x80) return false;
      code = (code << 6) | (next & 0x3F);
    }
    // Smallest code point allowed for each sequence length, indexed by that length. The bytes C0
    // AF decode to 0x2F, below 0x80, so this overlong form of "/" is refused; so are surrogates
    // and codes above 0x10FFFF.
    static constexpr std::array<std::uint32_t, 5> kSmallest{0, 0, 0x80, 0x800, 0x10000};
    if (code < kSmallest[length] || code > 0x10FFFF || (code >= 0xD800 && code <= 0xDFFF)) {
      return false;
    }
    i += length;
  }
  return true;
}

bool IsReservedDeviceName(std::string_view name) {
  // The device names are reserved with any extension, and Windows ignores
  // blanks before the extension.
  std::string_view stem = name.substr(0, name.find('.'));
  while (!stem.empty() && stem.back() == ' ') stem.remove_suffix(1);
  // "con .txt" arrives here as the stem "con" and matches CON in any case.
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
    // A superscript digit takes two bytes in UTF-8, hence the stem of five bytes.
    const std::string_view tail = stem.substr(3);
    return tail == "\xC2\xB9" || tail == "\xC2\xB2" || tail == "\xC2\xB3";
  }
  return false;
}

}  // namespace

bool SameFileName(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (AsciiUpper(a[i]) != AsciiUpper(b[i])) return false;
  }
  return true;
}

// Returns the reason for refusal, or an empty string for an acceptable name.
std::string EntryNameProblem(std::string_view name) {
  if (name.empty()) return "empty name";
  if (name == "." || name == "..") return "relative folder name";
  // Counts bytes, not characters, so accented names reach the limit sooner.
  if (name.size() > 255) return "name too long";
  if (!IsValidUtf8(name)) return "name is not valid text";
  for (const char c : name) {
    // Where char is signed, bytes from 0x80 up are negative and would pass for control characters
    // below 0x20.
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
  std::unordered_set<std::string> seen;
  for (const ZipEntry& entry : entries) {
    std::string problem = EntryNameProblem(entry.name);
    if (problem.empty() && SameFileName(entry.name, kStagingDirectoryName)) {
      problem = "name used by the installer";
    }
    // Folding makes "Ver.info" and "VER.INFO" the same key, so the second one is refused.
    if (problem.empty() && !seen.insert(FoldedName(entry.name)).second) {
      problem = "named twice";
    }
    if (!problem.empty()) throw ZipError("entry \"" + entry.name + "\" refused: " + problem);
  }
}

}  // namespace tuvelu
