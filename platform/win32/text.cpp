/*
 * Converts text between UTF-8 and UTF-16 with two API calls each way: the first, given no buffer,
 * returns the length needed, and the second fills a string of that size. Input lengths are
 * explicit, so the views need no terminator and none is counted.
 */
#include "platform/win32/text.h"

#include <climits>

#include "platform/error.h"
#include "platform/win32/windows_api.h"

namespace tuvelu::win32 {

namespace {

// The API takes lengths as int, where -1 would mean null-terminated input, so a larger size must
// not be cast.
int CheckedLength(std::size_t size) {
  if (size > static_cast<std::size_t>(INT_MAX)) {
    throw SystemError(ERROR_ARITHMETIC_OVERFLOW, "text too long to convert");
  }
  return static_cast<int>(size);
}

}  // namespace

std::wstring Widen(std::string_view utf8) {
  // The API fails on a length of zero, so empty text has to return before the call.
  if (utf8.empty()) return {};
  const int length = CheckedLength(utf8.size());
  const int wide_length = MultiByteToWideChar(CP_UTF8, 0, utf8.data(), length, nullptr, 0);
  if (wide_length <= 0) throw SystemError(static_cast<long>(GetLastError()), "MultiByteToWideChar failed");
  std::wstring wide(static_cast<std::size_t>(wide_length), L'\0');
  MultiByteToWideChar(CP_UTF8, 0, utf8.data(), length, wide.data(), wide_length);
  return wide;
}

std::string Narrow(std::wstring_view utf16) {
  if (utf16.empty()) return {};
  const int length = CheckedLength(utf16.size());
  const int narrow_length =
      WideCharToMultiByte(CP_UTF8, 0, utf16.data(), length, nullptr, 0, nullptr, nullptr);
  if (narrow_length <= 0) throw SystemError(static_cast<long>(GetLastError()), "WideCharToMultiByte failed");
  std::string narrow(static_cast<std::size_t>(narrow_length), '\0');
  WideCharToMultiByte(CP_UTF8, 0, utf16.data(), length, narrow.data(), narrow_length, nullptr, nullptr);
  return narrow;
}

}  // namespace tuvelu::win32
