#pragma once

#include "platform/services.h"
#include "platform/win32/handles.h"
#include "platform/win32/runtime_library.h"

namespace tuvelu::win32 {

// The busy pointer is process state, not window state. While it is on:
//  - the updater's window answers WM_SETCURSOR with the wait cursor; a child
//    (the progress bar) passes WM_SETCURSOR to its parent first, so this
//    covers the bar as well;
//  - a thread hook (WH_CALLWNDPROCRET) sets the wait cursor again after any
//    other window of the thread, such as a message box, has handled its
//    WM_SETCURSOR;
//  - the cursor is set at once, without waiting for the mouse to move.
bool BusyCursorOn();

class Win32UiServices final : public UiServices {
 public:
  Win32UiServices();

  void InitCommonControlsEx(const CommonControlsRequest& request) override;
  void InitCommonControls() override;
  void PumpMessages() override;
  void SetBusyCursor(bool busy) override;
  CompositionAnswer DwmIsCompositionEnabled() override;
  bool IsRemoteSession() override;
  OsVersionAnswer RtlGetVersion() override;

 private:
  RuntimeLibrary common_controls_;
  RuntimeLibrary window_manager_;
  RuntimeLibrary nt_layer_;
  Hook busy_hook_;
};

}  // namespace tuvelu::win32
