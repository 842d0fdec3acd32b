/*
 * Gives the program its user interface calls: common controls, the message pump, the busy pointer,
 * and questions about the system. Functions of comctl32, dwmapi and ntdll are looked up at each
 * call, and a missing one throws FunctionMissing. The busy pointer is one flag shared by
 * SetBusyCursor, the hook procedure and, through BusyCursorOn, the window code.
 */
#include "platform/win32/win32_ui.h"

#include "platform/win32/win32_error.h"

namespace tuvelu::win32 {

namespace {

// Outside the class because a hook procedure is given no pointer to an object.
bool busy_cursor = false;

HCURSOR CurrentPointer() { return LoadCursorW(nullptr, busy_cursor ? IDC_WAIT : IDC_ARROW); }

// Runs after the window's own procedure, so the cursor set here replaces the one that procedure
// chose.
LRESULT CALLBACK AfterWindowProcedure(int code, WPARAM wparam, LPARAM lparam) {
  if (code == HC_ACTION && busy_cursor) {
    const auto* message = reinterpret_cast<const CWPRETSTRUCT*>(lparam);
    if (message->message == WM_SETCURSOR) SetCursor(CurrentPointer());
  }
  return CallNextHookEx(nullptr, code, wparam, lparam);
}

// The record RtlGetVersion fills: OSVERSIONINFOEXW, 284 bytes.
static_assert(sizeof(OSVERSIONINFOEXW) == 284);

}  // namespace

bool BusyCursorOn() { return busy_cursor; }

Win32UiServices::Win32UiServices()
    : common_controls_(L"comctl32.dll", RuntimeLibrary::Search::kActivationContext),
      window_manager_(L"dwmapi.dll", RuntimeLibrary::Search::kSystemDirectory),
      nt_layer_(L"ntdll.dll", RuntimeLibrary::Search::kSystemDirectory) {}

void Win32UiServices::InitCommonControlsEx(const CommonControlsRequest& request) {
  using Function = BOOL WINAPI(const INITCOMMONCONTROLSEX*);
  auto* function = common_controls_.Find<Function>("InitCommonControlsEx");
  if (function == nullptr) throw FunctionMissing("InitCommonControlsEx");
  INITCOMMONCONTROLSEX record{};
  record.dwSize = request.dwSize;
  record.dwICC = request.dwICC;
  if (!function(&record)) throw LastError("InitCommonControlsEx");
}

void Win32UiServices::InitCommonControls() {
  using Function = void WINAPI();
  auto* function = common_controls_.Find<Function>("InitCommonControls");
  if (function == nullptr) throw FunctionMissing("InitCommonControls");
  function();
}

void Win32UiServices::PumpMessages() {
  MSG message;
  // Returns as soon as the queue is empty; it does not wait for messages.
  while (PeekMessageW(&message, nullptr, 0, 0, PM_REMOVE)) {
    TranslateMessage(&message);
    DispatchMessageW(&message);
  }
}

void Win32UiServices::SetBusyCursor(bool busy) {
  busy_cursor = busy;
  // Repeated calls with true keep the one hook already installed.
  if (busy && !busy_hook_) {
    busy_hook_.Reset(SetWindowsHookExW(WH_CALLWNDPROCRET, AfterWindowProcedure, nullptr, GetCurrentThreadId()));
    if (!busy_hook_) {
      // Without the hook the flag goes back to false, so a failed call does not leave the pointer
      // half switched.
      busy_cursor = false;
      throw LastError("SetWindowsHookExW");
    }
  } else if (!busy) {
    busy_hook_.Reset();
  }
  SetCursor(CurrentPointer());
}

CompositionAnswer Win32UiServices::DwmIsCompositionEnabled() {
  using Function = HRESULT WINAPI(BOOL*);
  auto* function = window_manager_.Find<Function>("DwmIsCompositionEnabled");
  if (function == nullptr) throw FunctionMissing("DwmIsCompositionEnabled");
  BOOL enabled = FALSE;
  const HRESULT result = function(&enabled);
  // The result code is handed on unjudged; `enabled` stays FALSE if the call did not write it.
  return CompositionAnswer{static_cast<long>(result), enabled != FALSE};
}

bool Win32UiServices::IsRemoteSession() { return GetSystemMetrics(SM_REMOTESESSION) != 0; }

OsVersionAnswer Win32UiServices::RtlGetVersion() {
  using Function = LONG WINAPI(OSVERSIONINFOEXW*);
  auto* function = nt_layer_.Find<Function>("RtlGetVersion");
  if (function == nullptr) throw FunctionMissing("RtlGetVersion");
  OSVERSIONINFOEXW version{};
  // RtlGetVersion reads this size to know which record it is to fill, so it must be set first.
  version.dwOSVersionInfoSize = sizeof version;
  const LONG status = function(&version);
  return OsVersionAnswer{static_cast<long>(status), version.dwBuildNumber};
}

}  // namespace tuvelu::win32
