#pragma once

#include <string_view>

namespace tuvelu {

// The installed version is the first line of "ver.info": the bytes before
// the first carriage return, or all of them. A line feed does not end it.
inline std::string_view FirstLine(std::string_view text) { return text.substr(0, text.find('\r')); }

// Versions compare ordinally: character code by character code, a prefix
// first. Byte order of UTF-8 text is the order of its character codes. An
// update is due exactly when the offered version sorts after the installed
// one (an empty installed version sorts before any other).
inline bool SortsAfter(std::string_view offered, std::string_view installed) {
  return offered.compare(installed) > 0;
}

}  // namespace tuvelu
