#pragma once

#include <string>

#include "platform/services.h"
#include "platform/win32/handles.h"
#include "platform/win32/runtime_library.h"

namespace tuvelu::win32 {

// The window FormUpdate: a borderless popup without a taskbar button, its
// status line painted by the window itself (so it is transparent by
// construction) and the common-controls progress bar `pb`, subclassed to
// draw its text over the fill.
class Win32WindowSurface final : public WindowSurface {
 public:
  explicit Win32WindowSurface(HINSTANCE instance);
  ~Win32WindowSurface() override;
  Win32WindowSurface(const Win32WindowSurface&) = delete;
  Win32WindowSurface& operator=(const Win32WindowSurface&) = delete;

  void Create(const WindowLayout& layout, PaintHandler& painter) override;
  void Destroy() override;
  void Show() override;
  void Focus() override;
  void SetStatusText(const std::string& text) override;
  void SetStatusTop(int twips) override;
  void SetProgressVisible(bool visible) override;
  void SetProgressRange(std::int32_t range_end) override;
  void SetProgressValue(std::int32_t value) override;
  void SetProgressText(const std::string& text) override;
  void ResetProgressMode() override;
  void RefreshProgress() override;
  void RefreshWindow() override;
  void SetRoundCornerPreference() override;
  std::uint32_t GetClassStyle() override;
  void SetClassStyle(std::uint32_t style) override;
  PixelSize ClientSize() override;
  void SetRoundRegion(int width, int height, int ellipse) override;

 private:
  static LRESULT CALLBACK WindowProcedure(HWND window, UINT message, WPARAM wparam, LPARAM lparam);
  static LRESULT CALLBACK BarProcedure(HWND bar, UINT message, WPARAM wparam, LPARAM lparam);
  LRESULT OnWindowMessage(HWND window, UINT message, WPARAM wparam, LPARAM lparam);
  LRESULT OnBarMessage(HWND bar, UINT message, WPARAM wparam, LPARAM lparam);
  void DrawWindow(HDC dc);
  void DrawBar(HDC dc);

  void RegisterWindowClass();
  HWND RequireWindow() const;
  int Pixels(int twips) const;
  GdiObject MakeFont(const FontSpec& font) const;

  HINSTANCE instance_;
  ATOM window_class_ = 0;
  RuntimeLibrary window_manager_;

  // State of the window that exists, reset by Destroy.
  int dpi_ = 96;
  GdiObject background_brush_;
  GdiObject status_font_;
  GdiObject progress_font_;
  std::wstring status_text_;
  RECT status_rect_{};
  std::wstring progress_text_;
  PaintHandler* painter_ = nullptr;
  WNDPROC bar_procedure_ = nullptr;
  HWND bar_ = nullptr;  // a child: goes with the window
  Window window_;       // declared last, so destroyed before the fonts
};

}  // namespace tuvelu::win32
