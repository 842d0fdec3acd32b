/*
 * Turns Windows error codes into SystemErrors whose text names the failed call and gives the
 * system's message, or the bare number when no message can be had.
 */
#include "platform/win32/win32_error.h"

#include "platform/win32/text.h"

namespace tuvelu::win32 {

std::string ErrorText(DWORD code) {
  wchar_t buffer[512];
  DWORD flags = FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS;
  HMODULE source = nullptr;
  if (code >= WINHTTP_ERROR_BASE && code <= WINHTTP_ERROR_LAST) {
    // This finds the DLL only if it is already loaded; otherwise the system's message table is
    // searched.
    source = GetModuleHandleW(L"winhttp.dll");
    if (source != nullptr) flags = FORMAT_MESSAGE_FROM_HMODULE | FORMAT_MESSAGE_IGNORE_INSERTS;
  }
  DWORD length = FormatMessageW(flags, source, code, 0, buffer, sizeof buffer / sizeof buffer[0], nullptr);
  // Messages usually end in a period and a line break: "Access is denied.\r\n" becomes "Access is
  // denied".
  while (length > 0 && (buffer[length - 1] == L'\n' || buffer[length - 1] == L'\r' ||
                        buffer[length - 1] == L' ' || buffer[length - 1] == L'.')) {
    --length;
  }
  if (length == 0) return "error " + std::to_string(code);
  try {
    return Narrow(std::wstring_view(buffer, length));
  } catch (const SystemError&) {
    return "error " + std::to_string(code);
  }
}

SystemError ErrorFor(const char* call, DWORD code) {
  return SystemError(static_cast<long>(code), std::string(call) + ": " + ErrorText(code));
}

SystemError LastError(const char* call) { return ErrorFor(call, GetLastError()); }

}  // namespace tuvelu::win32
