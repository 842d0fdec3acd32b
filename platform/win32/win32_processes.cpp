#include "platform/win32/win32_processes.h"

#include <vector>

#include "platform/win32/handles.h"
#include "platform/win32/runtime_library.h"
#include "platform/win32/text.h"
#include "platform/win32/win32_error.h"

namespace tuvelu::win32 {

std::wstring ExecutableFor(const Command& command) {
  std::wstring program = Widen(command.program);
  if (program.find_first_of(L"\\/:") != std::wstring::npos) return program;
  if (program.find(L'.') == std::wstring::npos) program += L".exe";
  return SystemDirectory() + L"\\" + program;
}

void Win32ProcessLauncher::Start(const Command& command) {
  const std::wstring executable = ExecutableFor(command);
  // CreateProcessW may write into the command line it is given.
  const std::wstring line = Widen(command.command_line);
  std::vector<wchar_t> writable_line(line.begin(), line.end());
  writable_line.push_back(L'\0');

  STARTUPINFOW startup{};
  startup.cb = sizeof startup;
  startup.dwFlags = STARTF_USESHOWWINDOW;
  startup.wShowWindow = command.style == WindowStyle::kHidden ? SW_HIDE : SW_SHOWNORMAL;
  PROCESS_INFORMATION started{};
  if (!CreateProcessW(executable.c_str(), writable_line.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr,
                      &startup, &started)) {
    throw LastError("CreateProcessW");
  }
  // Never waited for: both handles go at once.
  KernelHandle process(started.hProcess);
  KernelHandle thread(started.hThread);
}

}  // namespace tuvelu::win32
