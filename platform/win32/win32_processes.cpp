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

namespace {

class Win32StartedProcess final : public StartedProcess {
 public:
  explicit Win32StartedProcess(KernelHandle process) : process_(std::move(process)) {}
  bool WaitForExit(std::chrono::milliseconds limit) override {
    return WaitForSingleObject(process_.get(), static_cast<DWORD>(limit.count())) == WAIT_OBJECT_0;
  }

 private:
  KernelHandle process_;
};

}  // namespace

std::unique_ptr<StartedProcess> Win32ProcessLauncher::Start(const Command& command) {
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
  // The run never waits for it to start or to work; only the thread handle
  // goes at once, the process handle lets the run see it end.
  KernelHandle process(started.hProcess);
  KernelHandle thread(started.hThread);
  return std::make_unique<Win32StartedProcess>(std::move(process));
}

}  // namespace tuvelu::win32
