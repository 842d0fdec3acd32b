#pragma once

#include "platform/services.h"
#include "platform/win32/handles.h"

namespace tuvelu::win32 {

class Win32SystemServices final : public SystemServices, public MonotonicClock {
 public:
  std::string ApplicationDirectory() override;
  char PathSeparator() override { return '\\'; }
  // A mutex of the session named after the application directory's identity
  // (FolderIdentity), held until the process ends.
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

// A folder's identity as text: its volume's serial number and its file index,
// the same for every path that reaches the folder (a junction, a substituted
// drive, a short path, another case).
std::wstring FolderIdentity(const std::wstring& folder);

}  // namespace tuvelu::win32
