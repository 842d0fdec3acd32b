/*
 * Answers the program's questions to Windows: where it runs from, whether another instance runs
 * from the same folder, the time, the decimal separator and text in the system's code pages. Paths
 * are handled as UTF-16 inside and handed out as UTF-8. The instance check joins the helpers: the
 * executable's directory gives a folder identity, and that names a mutex kept in the object.
 */
#include "platform/win32/win32_system.h"

#include <algorithm>
#include <climits>

#include "platform/win32/text.h"
#include "platform/win32/win32_error.h"

namespace tuvelu::win32 {

namespace {

// A buffer too small gives a cut path and a length equal to the buffer's size, so only a shorter
// length is a whole path. Otherwise the buffer doubles: 260, 520, 1040 characters.
std::wstring ExecutablePath() {
  std::wstring path(MAX_PATH, L'\0');
  for (;;) {
    const DWORD length = GetModuleFileNameW(nullptr, path.data(), static_cast<DWORD>(path.size()));
    if (length == 0) throw LastError("GetModuleFileNameW");
    if (length < path.size()) {
      path.resize(length);
      return path;
    }
    path.resize(path.size() * 2);
  }
}

// Text in one of the system's code pages to UTF-8.
std::string DecodeCodePage(UINT code_page, const char* operation, std::string_view bytes) {
  // MultiByteToWideChar rejects a length of zero, so empty text is answered here.
  if (bytes.empty()) return {};
  if (bytes.size() > static_cast<std::size_t>(INT_MAX)) throw SystemError(ERROR_ARITHMETIC_OVERFLOW, "text too long");
  const int length = static_cast<int>(bytes.size());
  // The first call only counts. Flags of 0 let bytes that are invalid in the code page be replaced
  // rather than fail the call.
  const int wide_length = MultiByteToWideChar(code_page, 0, bytes.data(), length, nullptr, 0);
  if (wide_length <= 0) throw LastError(operation);
  std::wstring wide(static_cast<std::size_t>(wide_length), L'\0');
  MultiByteToWideChar(code_page, 0, bytes.data(), length, wide.data(), wide_length);
  return Narrow(wide);
}

}  // namespace

std::wstring ExecutableDirectory() {
  std::wstring path = ExecutablePath();
  const std::size_t separator = path.find_last_of(L"\\/");
  if (separator == std::wstring::npos) throw SystemError(ERROR_BAD_PATHNAME, "executable path has no directory");
  path.resize(separator);
  // C:\tuvelu.exe is cut to "C:", which would mean the current directory of that drive; the
  // backslash makes it the root again.
  if (!path.empty() && path.back() == L':') path += L'\\';
  return path;
}

std::wstring FolderIdentity(const std::wstring& folder) {
  // Opening a folder needs FILE_FLAG_BACKUP_SEMANTICS. Sharing everything keeps the open handle
  // from blocking other programs.
  FileHandle handle(CreateFileW(folder.c_str(), FILE_READ_ATTRIBUTES,
                                FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                                FILE_FLAG_BACKUP_SEMANTICS, nullptr));
  if (!handle) throw LastError("CreateFileW");
  BY_HANDLE_FILE_INFORMATION info{};
  if (!GetFileInformationByHandle(handle.get(), &info)) throw LastError("GetFileInformationByHandle");
  std::wstring identity;
  for (const std::uint32_t part : {static_cast<std::uint32_t>(info.dwVolumeSerialNumber),
                                   static_cast<std::uint32_t>(info.nFileIndexHigh),
                                   static_cast<std::uint32_t>(info.nFileIndexLow)}) {
    identity += L'-';
    // Eight digits for each part, high ones first and zeros kept: 0x1A2B becomes "-00001a2b", so
    // the identity is 27 characters long.
    for (int shift = 28; shift >= 0; shift -= 4) identity += L"0123456789abcdef"[(part >> shift) & 0xF];
  }
  return identity;
}

std::string Win32SystemServices::ApplicationDirectory() { return Narrow(ExecutableDirectory()); }

bool Win32SystemServices::ClaimSingleInstance() {
  const std::wstring name = L"Local\\tuvelu" + FolderIdentity(ExecutableDirectory());

  KernelHandle mutex(CreateMutexW(nullptr, FALSE, name.c_str()));
  // Read at once, since later calls may overwrite it; it also tells a new mutex from an existing
  // one when the handle is valid.
  const DWORD error = GetLastError();
  if (!mutex) {
    // The mutex exists but belongs to another user's updater in this session.
    if (error == ERROR_ACCESS_DENIED) return false;
    throw ErrorFor("CreateMutexW", error);
  }
  // The local handle closes on return, so this instance does not keep the other's name alive.
  if (error == ERROR_ALREADY_EXISTS) return false;
  instance_mutex_ = std::move(mutex);
  return true;
}

// Counted from the system's start, so setting the clock does not move it.
std::chrono::milliseconds Win32SystemServices::Elapsed() {
  return std::chrono::milliseconds(static_cast<std::int64_t>(GetTickCount64()));
}

LocalDateTime Win32SystemServices::Now() {
  SYSTEMTIME now{};
  GetLocalTime(&now);
  return LocalDateTime{now.wYear, now.wMonth, now.wDay, now.wHour, now.wMinute, now.wSecond, now.wMilliseconds};
}

void Win32SystemServices::Sleep(std::chrono::milliseconds duration) {
  // Negative durations count as 0, and the longest is INFINITE - 1, because INFINITE itself would
  // never return.
  const auto count = duration.count();
  ::Sleep(count <= 0 ? 0 : static_cast<DWORD>(std::min<long long>(count, INFINITE - 1)));
}

std::string Win32SystemServices::DecimalSeparator() {
  wchar_t separator[8] = {};
  const int length =
      GetLocaleInfoW(LOCALE_USER_DEFAULT, LOCALE_SDECIMAL, separator, sizeof separator / sizeof separator[0]);
  // The length includes the terminator: "," gives 2, and 1 would be an empty separator.
  if (length <= 1) throw LastError("GetLocaleInfoW(LOCALE_SDECIMAL)");
  return Narrow(std::wstring_view(separator, static_cast<std::size_t>(length - 1)));
}

std::string Win32SystemServices::DecodeAnsiText(std::string_view bytes) {
  return DecodeCodePage(CP_ACP, "MultiByteToWideChar(CP_ACP)", bytes);
}

// The code page the shell's ZIP folder reads names without the UTF-8 flag in.
std::string Win32SystemServices::DecodeOemText(std::string_view bytes) {
  return DecodeCodePage(CP_OEMCP, "MultiByteToWideChar(CP_OEMCP)", bytes);
}

void Win32Dialogs::ShowMessage(const std::string& text, MessageIcon icon, const std::string& caption) {
  const UINT style = MB_OK | (icon == MessageIcon::kError ? MB_ICONERROR : MB_ICONWARNING);
  if (MessageBoxW(nullptr, Widen(text).c_str(), Widen(caption).c_str(), style) == 0) {
    throw LastError("MessageBoxW");
  }
}

}  // namespace tuvelu::win32
