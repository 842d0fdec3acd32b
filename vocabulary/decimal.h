#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace tuvelu {

// A number written in decimal digits only (no sign, no blanks, no grouping)
// and at most `largest`; nullopt for anything else, the empty text included.
inline std::optional<std::int64_t> ParseDecimal(std::string_view text, std::int64_t largest) {
  if (text.empty()) return std::nullopt;
  std::int64_t value = 0;
  for (const char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    const int digit = c - '0';
    if (digit > largest || value > (largest - digit) / 10) return std::nullopt;
    value = value * 10 + digit;
  }
  return value;
}

}  // namespace tuvelu
