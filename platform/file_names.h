#pragma once

// File names as Windows compares them. The lowest layer holds this rule so
// that the package's name checks and the POSIX backend, which makes names
// meet files as on Windows, run the same function.

#include <optional>
#include <string>
#include <string_view>

namespace tuvelu {

// Windows compares file names a UTF-16 code unit at a time after mapping each
// to its simple uppercase (as NTFS does, over all of Unicode): "Ñandú.txt" and
// "ñandú.txt" are one file. Text that is not valid UTF-8 is only the same as
// the identical bytes.
bool SameFileName(std::string_view a, std::string_view b);

// The name as Windows compares it: its UTF-16 code units, each mapped to its
// simple uppercase. Two valid names are the same file exactly when their keys
// are equal. Not valid UTF-8: the bytes, one unit each, unmapped.
std::u16string FileNameKey(std::string_view name);

// The length Windows counts against its limit of 255: UTF-16 code units.
std::size_t Utf16Length(std::string_view utf8);

// UTF-16 code units of valid UTF-8 text; nothing when the text is not valid
// (overlong forms, surrogates and values past U+10FFFF are not).
std::optional<std::u16string> Utf16Of(std::string_view text);

}  // namespace tuvelu
