/*
 * Turns UTF-8 names into UTF-16 keys that can be compared unit by unit. Utf16Of decodes strictly,
 * FileNameKey uppercases its result through the run table, and SameFileName compares two such
 * keys. Invalid text is not an error for the key or the length: both fall back to one unit per
 * byte.
 */
#include "platform/file_names.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <iterator>

#include "platform/upcase_table.h"

namespace tuvelu {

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
    // Indexed by sequence length, so overlong forms fail: C0 80 decodes to 0, below the 0x80 that
    // two bytes must reach.
    if (code < kSmallest[length] || code > 0x10FFFF || (code >= 0xD800 && code <= 0xDFFF)) {
      return std::nullopt;
    }
    if (code >= 0x10000) {
      // Splits the remaining 20 bits into a surrogate pair: U+1F600 leaves 0xF600, giving D83D
      // DE00.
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

namespace {

char16_t Upcase(char16_t unit) {
  // Finds the first run starting after the unit, so the one before it is the only candidate. This
  // needs runs sorted by first and not overlapping.
  const auto run = std::upper_bound(std::begin(kUpcaseRuns), std::end(kUpcaseRuns), unit,
                                    [](char16_t code, const UpcaseRun& r) { return code < r.first; });
  if (run == std::begin(kUpcaseRuns)) return unit;
  const UpcaseRun& candidate = *(run - 1);
  // With a stride of 2, only every second unit from first is mapped; those between stay as they
  // are.
  if (unit > candidate.last || (unit - candidate.first) % candidate.stride != 0) return unit;
  return static_cast<char16_t>(unit + candidate.delta);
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

}  // namespace tuvelu
