#pragma once

// Stand-ins for the services of a run that has no one to show anything to:
// the release tool, which runs the updater's transfer code outside an update
// run, and the benchmark's phase runners. The window and the user interface
// do nothing; a message box or a process start is not expected there, and
// fails loudly rather than act.

#include <cstdint>
#include <memory>
#include <string>

#include "platform/error.h"
#include "platform/services.h"

namespace tuvelu {

class QuietWindow : public WindowSurface {
 public:
  void Create(const WindowLayout&, PaintHandler&) override {}
  void Destroy() override {}
  void Show() override {}
  void Focus() override {}
  void SetStatusText(const std::string&) override {}
  void SetStatusTop(int) override {}
  void SetProgressVisible(bool) override {}
  void SetProgressRange(std::int32_t) override {}
  void SetProgressValue(std::int32_t) override {}
  void SetProgressText(const std::string&) override {}
  void ResetProgressMode() override {}
  void RefreshProgress() override {}
  void RefreshWindow() override {}
  void SetRoundCornerPreference() override {}
  std::uint32_t GetClassStyle() override { return 0; }
  void SetClassStyle(std::uint32_t) override {}
  PixelSize ClientSize() override { return {466, 83}; }
  void SetRoundRegion(int, int, int) override {}
};

class QuietUi : public UiServices {
 public:
  void InitCommonControlsEx(const CommonControlsRequest&) override {}
  void InitCommonControls() override {}
  void PumpMessages() override {}
  void SetBusyCursor(bool) override {}
  CompositionAnswer DwmIsCompositionEnabled() override { return {0, false}; }
  bool IsRemoteSession() override { return false; }
  OsVersionAnswer RtlGetVersion() override { return {0, 0}; }
};

class RefusingDialogs : public Dialogs {
 public:
  void ShowMessage(const std::string& text, MessageIcon, const std::string&) override {
    throw RunError("unexpected message box: " + text);
  }
};

class RefusingProcesses : public ProcessLauncher {
 public:
  std::unique_ptr<StartedProcess> Start(const Command& command) override {
    throw RunError("unexpected command: " + command.command_line);
  }
};

}  // namespace tuvelu
