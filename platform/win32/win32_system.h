#pragma once

#include "platform/services.h"
#include "platform/win32/handles.h"

namespace tuvelu::win32 {

class Win32SystemServices final : public SystemServices, public MonotonicClock {
 public:
  std::string ApplicationDirectory() override;
  char PathSeparator() override { return '\\'; }
  bool ClaimSingleInstance() override;
  LocalDateTime Now() override;
  void Sleep(std::chrono::milliseconds duration) override;
  // GetTickCount64.
  std::chrono::milliseconds Elapsed() override;
  std::string DecimalSeparator() override;
  std::string DecodeAnsiText(std::string_view bytes) override;
  std::string DecodeOemText(std::string_view bytes) override;

 private:
  KernelHandle instance_mutex_;  // held until the process ends
};

class Win32Dialogs final : public Dialogs {
 public:
  void ShowMessage(const std::string& text, MessageIcon icon, const std::string& caption) override;
};

// The directory of the running executable: "C:\dir" for C:\dir\tuvelu.exe,
// "C:\" at a drive root.
std::wstring ExecutableDirectory();

}  // namespace tuvelu::win32
