/*
 * Shows the updater's borderless window: a background, a frame drawn by the caller's painter, a
 * status text, and a child progress bar with text over it. Create builds everything from a layout
 * in twips; the setters then change stored state or the bar and mostly just invalidate, so the
 * drawing happens in WM_PAINT. Both window procedures find their object through the window's user
 * data. The bar is subclassed: its own procedure still draws it, but into a bitmap to which the
 * text is added. Methods that need the window throw when it does not exist.
 */
#include "platform/win32/win32_window.h"

#include <cmath>
#include <cstring>

#include "platform/win32/text.h"
#include "platform/win32/win32_error.h"
#include "platform/win32/win32_ui.h"
#include "resources/resource_ids.h"

namespace tuvelu::win32 {

namespace {

constexpr wchar_t kWindowClassName[] = L"tuvelu.FormUpdate";
// A twip is 1/1440 inch, so at 96 dpi one pixel is 15 twips.
constexpr int kTwipsPerInch = 1440;
// DT_NOPREFIX shows an ampersand as it is instead of underlining the letter after it.
constexpr UINT kTextFormat = DT_CENTER | DT_VCENTER | DT_SINGLELINE | DT_NOPREFIX;
constexpr DWORD kWindowCornerPreference = 33;  // DWMWA_WINDOW_CORNER_PREFERENCE
constexpr DWORD kCornerRound = 2;              // DWMWCP_ROUND

COLORREF ToColorRef(Rgb color) { return RGB(color.red, color.green, color.blue); }

// Falls back to 96, the standard density, so that sizes never scale by zero.
int ScreenDpi() {
  ScreenDc screen(nullptr);
  const int dpi = screen.get() != nullptr ? GetDeviceCaps(screen.get(), LOGPIXELSY) : 0;
  return dpi > 0 ? dpi : 96;
}

// Drawing calls of the frame, on the paint's device context.
class GdiFramePainter final : public FramePainter {
 public:
  GdiFramePainter(HWND window, HDC dc) : window_(window), dc_(dc) {}
  // Also runs when the painter leaves by an exception, so the context does not keep the null pen.
  ~GdiFramePainter() override { RestorePen(); }
  GdiFramePainter(const GdiFramePainter&) = delete;
  GdiFramePainter& operator=(const GdiFramePainter&) = delete;

  PixelSize ClientSize() override {
    RECT client{};
    if (!GetClientRect(window_, &client)) throw LastError("GetClientRect");
    return PixelSize{client.right - client.left, client.bottom - client.top};
  }

  void SelectNullPen() override {
    HGDIOBJ previous = SelectObject(dc_, GetStockObject(NULL_PEN));
    if (previous == nullptr || previous == HGDI_ERROR) throw SystemError(ERROR_INVALID_HANDLE, "SelectObject(NULL_PEN)");
    // Only the first pen is kept. A second call finds the null pen selected, and keeping that
    // would lose the original.
    if (kept_pen_ == nullptr) kept_pen_ = previous;
  }

  void RestorePen() override {
    // Clearing the kept pen makes a second call, such as the destructor's, do nothing.
    if (kept_pen_ != nullptr) SelectObject(dc_, std::exchange(kept_pen_, nullptr));
  }

  void FillRoundRect(int left, int top, int right, int bottom, int ellipse_width, int ellipse_height,
                     Rgb color) override {
    // Declared before the selection, so the selection ends first: a brush must not be deleted
    // while a context still uses it.
    GdiObject brush(CreateSolidBrush(ToColorRef(color)));
    if (!brush) throw SystemError(ERROR_NOT_ENOUGH_MEMORY, "CreateSolidBrush");
    SelectedObject selected(dc_, brush.get());
    if (!RoundRect(dc_, left, top, right, bottom, ellipse_width, ellipse_height)) {
      throw SystemError(ERROR_INVALID_PARAMETER, "RoundRect");
    }
  }

 private:
  HWND window_;
  HDC dc_;
  HGDIOBJ kept_pen_ = nullptr;
};

// A 32-bit top-down bitmap whose pixels the program can reach.
struct PixelBitmap {
  GdiObject bitmap;
  std::uint8_t* pixels = nullptr;  // blue, green, red, unused

  PixelBitmap(HDC dc, int width, int height) {
    BITMAPINFO info{};
    info.bmiHeader.biSize = sizeof info.bmiHeader;
    info.bmiHeader.biWidth = width;
    // A negative height puts the top row first in memory.
    info.bmiHeader.biHeight = -height;
    info.bmiHeader.biPlanes = 1;
    // At 4 bytes a pixel the rows need no padding, so the whole bitmap can be walked as one run of
    // width * height pixels.
    info.bmiHeader.biBitCount = 32;
    info.bmiHeader.biCompression = BI_RGB;
    void* bits = nullptr;
    bitmap.Reset(CreateDIBSection(dc, &info, DIB_RGB_COLORS, &bits, nullptr, 0));
    // This memory belongs to the bitmap and is gone once the bitmap is deleted.
    pixels = static_cast<std::uint8_t*>(bits);
  }
  explicit operator bool() const { return bitmap && pixels != nullptr; }
};

// Lays text coverage (white on black, per colour channel so that ClearType
// stays sharp) over the scene, dark over light parts of the bar and light
// over dark ones: the text stays readable whether it lies on the fill or on
// the empty track, in any theme.
void BlendReadableText(std::uint8_t* scene, const std::uint8_t* coverage, std::size_t pixel_count) {
  for (std::size_t i = 0; i < pixel_count; ++i) {
    const std::uint8_t* cover = coverage + 4 * i;
    // Pixels without any text keep the scene's colour, and the rest of the work is skipped.
    if ((cover[0] | cover[1] | cover[2]) == 0) continue;
    std::uint8_t* pixel = scene + 4 * i;
    // Brightness with weights that add up to 1000. A green fill of red 6, green 176, blue 37 gives
    // 109 and so white text; a grey track of 230 gives 230 and so black text.
    const int luminance = (114 * pixel[0] + 587 * pixel[1] + 299 * pixel[2]) / 1000;
    const int text = luminance >= 128 ? 0 : 255;
    for (int channel = 0; channel < 3; ++channel) {
      // Coverage 0 keeps the pixel and 255 replaces it by the text colour. Between them it mixes:
      // 230 under black text at coverage 128 becomes 230 - 115 = 115.
      pixel[channel] = static_cast<std::uint8_t>(pixel[channel] + (text - pixel[channel]) * cover[channel] / 255);
    }
  }
}

}  // namespace

Win32WindowSurface::Win32WindowSurface(HINSTANCE instance)
    : instance_(instance), window_manager_(L"dwmapi.dll", RuntimeLibrary::Search::kSystemDirectory) {}

Win32WindowSurface::~Win32WindowSurface() {
  // The window has to go first, since a class cannot be unregistered while a window of it exists.
  Destroy();
  if (window_class_ != 0) UnregisterClassW(kWindowClassName, instance_);
}

void Win32WindowSurface::RegisterWindowClass() {
  // The class outlives Destroy, so creating the window again uses the same registration.
  if (window_class_ != 0) return;
  WNDCLASSEXW window_class{};
  window_class.cbSize = sizeof window_class;
  window_class.lpfnWndProc = WindowProcedure;
  window_class.hInstance = instance_;
  window_class.hCursor = LoadCursorW(nullptr, IDC_ARROW);
  window_class.lpszClassName = kWindowClassName;
  // LR_SHARED leaves the icons to the system, so nothing here destroys them.
  window_class.hIcon = static_cast<HICON>(
      LoadImageW(instance_, MAKEINTRESOURCEW(TUVELU_IDI_APPLICATION), IMAGE_ICON, GetSystemMetrics(SM_CXICON),
                 GetSystemMetrics(SM_CYICON), LR_SHARED));
  window_class.hIconSm = static_cast<HICON>(
      LoadImageW(instance_, MAKEINTRESOURCEW(TUVELU_IDI_APPLICATION), IMAGE_ICON, GetSystemMetrics(SM_CXSMICON),
                 GetSystemMetrics(SM_CYSMICON), LR_SHARED));
  window_class_ = RegisterClassExW(&window_class);
  if (window_class_ == 0) throw LastError("RegisterClassExW");
}

// MulDiv rounds to the nearest pixel: 1000 twips at 96 dpi are 66.67 and give 67.
int Win32WindowSurface::Pixels(int twips) const { return MulDiv(twips, dpi_, kTwipsPerInch); }

GdiObject Win32WindowSurface::MakeFont(const FontSpec& font) const {
  // A point is 1/72 inch, so 9 points at 96 dpi are 12 pixels. The minus sign passed below asks
  // for that character height rather than the height of the whole cell.
  const int height = static_cast<int>(std::lround(font.points * dpi_ / 72.0));
  GdiObject handle(CreateFontW(-height, 0, 0, 0, font.weight, FALSE, FALSE, FALSE, static_cast<BYTE>(font.charset),
                               OUT_DEFAULT_PRECIS, CLIP_DEFAULT_PRECIS, DEFAULT_QUALITY, DEFAULT_PITCH | FF_DONTCARE,
                               Widen(font.face).c_str()));
  if (!handle) throw SystemError(ERROR_INVALID_PARAMETER, "CreateFontW(" + font.face + ")");
  return handle;
}

// Replaces any window that exists. The painter is kept by address, so it must live until Destroy
// or the next Create.
void Win32WindowSurface::Create(const WindowLayout& layout, PaintHandler& painter) {
  Destroy();
  RegisterWindowClass();

  // Must come before the fonts and rectangles, since MakeFont and Pixels both scale by it.
  dpi_ = ScreenDpi();
  background_brush_.Reset(CreateSolidBrush(ToColorRef(layout.background)));
  if (!background_brush_) throw SystemError(ERROR_NOT_ENOUGH_MEMORY, "CreateSolidBrush");
  status_font_ = MakeFont(layout.status_font);
  progress_font_ = MakeFont(layout.progress_font);
  status_text_ = Widen(layout.status_text);
  // Edges are rounded, not widths, so that areas that touch in twips also touch in pixels. At 96
  // dpi, left 100 and width 100 give the edges 7 and 13.
  status_rect_ = RECT{Pixels(layout.status_rect.left), Pixels(layout.status_rect.top),
                      Pixels(layout.status_rect.left + layout.status_rect.width),
                      Pixels(layout.status_rect.top + layout.status_rect.height)};
  progress_text_ = Widen(layout.progress_text);
  painter_ = &painter;

  const int width = Pixels(layout.client_width);
  const int height = Pixels(layout.client_height);
  const int left = (GetSystemMetrics(SM_CXSCREEN) - width) / 2;
  const int top = (GetSystemMetrics(SM_CYSCREEN) - height) / 2;
  // No WS_CLIPCHILDREN: the window paints under its children.
  HWND window = CreateWindowExW(WS_EX_TOOLWINDOW, kWindowClassName, Widen(layout.title).c_str(), WS_POPUP, left, top,
                                width, height, nullptr, nullptr, instance_, this);
  if (window == nullptr) {
    // Taken before Destroy, whose own calls could overwrite the last error.
    const SystemError error = LastError("CreateWindowExW(FormUpdate)");
    Destroy();
    throw error;
  }
  window_.Reset(window);
  const LPARAM big_icon = static_cast<LPARAM>(GetClassLongPtrW(window, GCLP_HICON));
  const LPARAM small_icon = static_cast<LPARAM>(GetClassLongPtrW(window, GCLP_HICONSM));
  SendMessageW(window, WM_SETICON, ICON_BIG, big_icon);
  SendMessageW(window, WM_SETICON, ICON_SMALL, small_icon);

  const TwipsRect& bar_rect = layout.progress_rect;
  // Rounded by edges like the status area; the width is the difference of the two rounded edges.
  const int bar_left = Pixels(bar_rect.left);
  const int bar_top = Pixels(bar_rect.top);
  bar_ = CreateWindowExW(0, PROGRESS_CLASSW, nullptr,
                         WS_CHILD | PBS_SMOOTH | (layout.progress_visible ? WS_VISIBLE : 0), bar_left, bar_top,
                         Pixels(bar_rect.left + bar_rect.width) - bar_left,
                         Pixels(bar_rect.top + bar_rect.height) - bar_top, window, nullptr, instance_, nullptr);
  if (bar_ == nullptr) {
    const SystemError error = LastError("CreateWindowExW(pb)");
    Destroy();
    throw error;
  }
  // The object must be in place before the procedure is swapped, because BarProcedure looks it up
  // for every message.
  SetWindowLongPtrW(bar_, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(this));
  bar_procedure_ = reinterpret_cast<WNDPROC>(
      SetWindowLongPtrW(bar_, GWLP_WNDPROC, reinterpret_cast<LONG_PTR>(&Win32WindowSurface::BarProcedure)));
  // The range goes first, since the bar limits a position to the range it has at that moment.
  SendMessageW(bar_, PBM_SETRANGE32, 0, layout.progress_range);
  SendMessageW(bar_, PBM_SETPOS, static_cast<WPARAM>(layout.progress_value), 0);
}

void Win32WindowSurface::Destroy() {
  // The painter may be gone already (a failure exit leaves the window to the
  // end of the process); nothing paints through it from here on.
  painter_ = nullptr;
  // The bar goes with its parent, and its last messages still pass through bar_procedure_, so that
  // is cleared only afterwards. The fonts and the brush follow, once nothing can draw with them.
  window_.Reset();
  bar_ = nullptr;
  bar_procedure_ = nullptr;
  status_font_.Reset();
  progress_font_.Reset();
  background_brush_.Reset();
}

// The guard of the methods below. It covers bar_ too: Create destroys the window if the bar cannot
// be made, so after Create the two exist together or not at all.
HWND Win32WindowSurface::RequireWindow() const {
  if (!window_) throw SystemError(ERROR_INVALID_WINDOW_HANDLE, "FormUpdate does not exist");
  return window_.get();
}

void Win32WindowSurface::Show() {
  HWND window = RequireWindow();
  RECT frame{};
  if (!GetWindowRect(window, &frame)) throw LastError("GetWindowRect");
  const int width = frame.right - frame.left;
  const int height = frame.bottom - frame.top;
  // Centres by the window's present size, which may have changed since Create: 400 pixels on a
  // screen of 1920 start at 760. SWP_NOSIZE makes the two zeros ignored.
  SetWindowPos(window, nullptr, (GetSystemMetrics(SM_CXSCREEN) - width) / 2,
               (GetSystemMetrics(SM_CYSCREEN) - height) / 2, 0, 0, SWP_NOSIZE | SWP_NOZORDER | SWP_NOACTIVATE);
  ShowWindow(window, SW_SHOW);
}

void Win32WindowSurface::Focus() {
  HWND window = RequireWindow();
  // Windows may refuse to bring the window to the front; that is not treated as an error.
  SetForegroundWindow(window);
  SetFocus(window);
}

void Win32WindowSurface::SetStatusText(const std::string& text) {
  HWND window = RequireWindow();
  status_text_ = Widen(text);
  // The text is no control of its own but part of the window's picture, so changing it means
  // repainting its area.
  InvalidateRect(window, &status_rect_, FALSE);
}

void Win32WindowSurface::SetStatusTop(int twips) {
  HWND window = RequireWindow();
  // The area is invalidated before and after the move: the first clears the text from its old
  // place, the second draws it in the new one.
  InvalidateRect(window, &status_rect_, FALSE);
  const LONG height = status_rect_.bottom - status_rect_.top;
  status_rect_.top = Pixels(twips);
  status_rect_.bottom = status_rect_.top + height;
  InvalidateRect(window, &status_rect_, FALSE);
}

void Win32WindowSurface::SetProgressVisible(bool visible) {
  RequireWindow();
  // SW_SHOWNA shows the bar without activating it.
  ShowWindow(bar_, visible ? SW_SHOWNA : SW_HIDE);
}

void Win32WindowSurface::SetProgressRange(std::int32_t range_end) {
  RequireWindow();
  SendMessageW(bar_, PBM_SETRANGE32, 0, range_end);
}

void Win32WindowSurface::SetProgressValue(std::int32_t value) {
  RequireWindow();
  SendMessageW(bar_, PBM_SETPOS, static_cast<WPARAM>(value), 0);
}

void Win32WindowSurface::SetProgressText(const std::string& text) {
  RequireWindow();
  progress_text_ = Widen(text);
  InvalidateRect(bar_, nullptr, FALSE);
}

void Win32WindowSurface::ResetProgressMode() {
  RequireWindow();
  const LONG_PTR style = GetWindowLongPtrW(bar_, GWL_STYLE);
  // The marquee style is removed so that the bar shows a position again; the messages below stop
  // its animation and return a paused or error state to normal.
  if ((style & PBS_MARQUEE) != 0) SetWindowLongPtrW(bar_, GWL_STYLE, style & ~static_cast<LONG_PTR>(PBS_MARQUEE));
  SendMessageW(bar_, PBM_SETMARQUEE, FALSE, 0);
  SendMessageW(bar_, PBM_SETSTATE, PBST_NORMAL, 0);
  PBRANGE range{};
  SendMessageW(bar_, PBM_GETRANGE, FALSE, reinterpret_cast<LPARAM>(&range));
  // Keeps the upper end just read and sets the lower end to 0.
  SendMessageW(bar_, PBM_SETRANGE32, 0, range.iHigh);
}

void Win32WindowSurface::RefreshProgress() {
  RequireWindow();
  // RDW_UPDATENOW paints before the call returns, so progress shows even while no messages are
  // being pumped.
  RedrawWindow(bar_, nullptr, nullptr, RDW_INVALIDATE | RDW_UPDATENOW);
}

void Win32WindowSurface::RefreshWindow() {
  RedrawWindow(RequireWindow(), nullptr, nullptr, RDW_INVALIDATE | RDW_UPDATENOW | RDW_ALLCHILDREN);
}

void Win32WindowSurface::SetRoundCornerPreference() {
  HWND window = RequireWindow();
  using Function = HRESULT WINAPI(HWND, DWORD, LPCVOID, DWORD);
  auto* function = window_manager_.Find<Function>("DwmSetWindowAttribute");
  if (function == nullptr) throw FunctionMissing("DwmSetWindowAttribute");
  const DWORD preference = kCornerRound;
  // The result is not checked: Windows versions without this attribute return an error and the
  // corners stay as they are. Only a missing function throws.
  function(window, kWindowCornerPreference, &preference, sizeof preference);
}

std::uint32_t Win32WindowSurface::GetClassStyle() {
  HWND window = RequireWindow();
  // A style of 0 is valid, so only the last error tells it from a failure, and it must be cleared
  // beforehand.
  SetLastError(ERROR_SUCCESS);
  const ULONG_PTR style = GetClassLongPtrW(window, GCL_STYLE);
  if (style == 0 && GetLastError() != ERROR_SUCCESS) throw LastError("GetClassLongPtrW(GCL_STYLE)");
  return static_cast<std::uint32_t>(style);
}

void Win32WindowSurface::SetClassStyle(std::uint32_t style) {
  HWND window = RequireWindow();
  SetLastError(ERROR_SUCCESS);
  // Returns the previous style, which may rightly be 0; the last error decides here too. The
  // change is to the class, not to this window alone.
  if (SetClassLongPtrW(window, GCL_STYLE, static_cast<LONG_PTR>(style)) == 0 && GetLastError() != ERROR_SUCCESS) {
    throw LastError("SetClassLongPtrW(GCL_STYLE)");
  }
}

PixelSize Win32WindowSurface::ClientSize() {
  RECT client{};
  if (!GetClientRect(RequireWindow(), &client)) throw LastError("GetClientRect");
  return PixelSize{client.right - client.left, client.bottom - client.top};
}

void Win32WindowSurface::SetRoundRegion(int width, int height, int ellipse) {
  HWND window = RequireWindow();
  GdiObject region(CreateRoundRectRgn(0, 0, width, height, ellipse, ellipse));
  if (!region) throw SystemError(ERROR_NOT_ENOUGH_MEMORY, "CreateRoundRectRgn");
  // The system takes the region only on success; after a failure `region` still owns it and frees
  // it.
  if (!SetWindowRgn(window, static_cast<HRGN>(region.get()), TRUE)) throw LastError("SetWindowRgn");
  region.Release();  // the system owns it now
}

LRESULT CALLBACK Win32WindowSurface::WindowProcedure(HWND window, UINT message, WPARAM wparam, LPARAM lparam) {
  // Carries the object passed to CreateWindowExW into the window's user data. Messages before this
  // one, and those after WM_NCDESTROY, find no object and get the default handling.
  if (message == WM_NCCREATE) {
    const auto* creation = reinterpret_cast<const CREATESTRUCTW*>(lparam);
    SetWindowLongPtrW(window, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(creation->lpCreateParams));
  }
  auto* surface = reinterpret_cast<Win32WindowSurface*>(GetWindowLongPtrW(window, GWLP_USERDATA));
  if (surface == nullptr) return DefWindowProcW(window, message, wparam, lparam);
  // No exception may cross the system's frames.
  try {
    return surface->OnWindowMessage(window, message, wparam, lparam);
  } catch (...) {
    return DefWindowProcW(window, message, wparam, lparam);
  }
}

LRESULT Win32WindowSurface::OnWindowMessage(HWND window, UINT message, WPARAM wparam, LPARAM lparam) {
  switch (message) {
    case WM_ERASEBKGND:
      return 1;  // WM_PAINT fills the whole client area
    case WM_PAINT: {
      PAINTSTRUCT paint{};
      HDC dc = BeginPaint(window, &paint);
      if (dc != nullptr) {
        DrawWindow(dc);
        EndPaint(window, &paint);
      }
      return 0;
    }
    // The same picture on a context given by the sender; this is how a themed child has its parent
    // draw the background behind it.
    case WM_PRINTCLIENT:
      DrawWindow(reinterpret_cast<HDC>(wparam));
      return 0;
    case WM_SETCURSOR:
      if (BusyCursorOn()) {
        SetCursor(LoadCursorW(nullptr, IDC_WAIT));
        // TRUE ends the handling, so the class's arrow is not set again.
        return TRUE;
      }
      break;
    case WM_CLOSE:
      return 0;  // a close request (Alt+F4) is ignored
    case WM_NCDESTROY:
      // Cuts the link to the object, so that no later message reaches it.
      SetWindowLongPtrW(window, GWLP_USERDATA, 0);
      break;
    default:
      break;
  }
  return DefWindowProcW(window, message, wparam, lparam);
}

// Draws from back to front: the background, the painter's frame, then the status text, so each
// lies over the one before.
void Win32WindowSurface::DrawWindow(HDC dc) {
  RECT client{};
  GetClientRect(window_.get(), &client);
  FillRect(dc, &client, static_cast<HBRUSH>(background_brush_.get()));
  if (painter_ != nullptr) {
    // Ends with this block, so the context has its pen back before the text is drawn.
    GdiFramePainter frame(window_.get(), dc);
    try {
      painter_->OnPaint(frame);
    } catch (...) {
      // The frame's paint step reports nothing; the controls still draw.
    }
  }
  SelectedObject font(dc, status_font_.get());
  SetBkMode(dc, TRANSPARENT);
  SetTextColor(dc, GetSysColor(COLOR_BTNTEXT));
  // DrawTextW takes a rectangle it may change, so it gets a copy.
  RECT area = status_rect_;
  DrawTextW(dc, status_text_.c_str(), static_cast<int>(status_text_.size()), &area, kTextFormat);
}

LRESULT CALLBACK Win32WindowSurface::BarProcedure(HWND bar, UINT message, WPARAM wparam, LPARAM lparam) {
  auto* surface = reinterpret_cast<Win32WindowSurface*>(GetWindowLongPtrW(bar, GWLP_USERDATA));
  // Until Create has stored the bar's original procedure there is nothing to pass messages to, so
  // they get the default handling.
  if (surface == nullptr || surface->bar_procedure_ == nullptr) return DefWindowProcW(bar, message, wparam, lparam);
  try {
    return surface->OnBarMessage(bar, message, wparam, lparam);
  } catch (...) {
    return CallWindowProcW(surface->bar_procedure_, bar, message, wparam, lparam);
  }
}

LRESULT Win32WindowSurface::OnBarMessage(HWND bar, UINT message, WPARAM wparam, LPARAM lparam) {
  const WNDPROC original = bar_procedure_;
  switch (message) {
    case WM_ERASEBKGND:
      return 1;  // DrawBar paints every pixel
    case WM_PAINT: {
      PAINTSTRUCT paint{};
      HDC dc = BeginPaint(bar, &paint);
      if (dc != nullptr) {
        DrawBar(dc);
        EndPaint(bar, &paint);
      }
      return 0;
    }
    case WM_NCDESTROY:
      // Puts the original procedure back before the message is passed on, so the bar ends as an
      // ordinary control.
      SetWindowLongPtrW(bar, GWLP_WNDPROC, reinterpret_cast<LONG_PTR>(original));
      SetWindowLongPtrW(bar, GWLP_USERDATA, 0);
      break;
    default:
      break;
  }
  return CallWindowProcW(original, bar, message, wparam, lparam);
}

// The bar draws itself into a bitmap (WM_PRINTCLIENT), the text goes over
// it, and the result reaches the screen in one copy, without flicker.
void Win32WindowSurface::DrawBar(HDC dc) {
  RECT area{};
  GetClientRect(bar_, &area);
  const int width = area.right - area.left;
  const int height = area.bottom - area.top;
  // A bar without area needs no drawing, and no bitmap could be made for it.
  if (width <= 0 || height <= 0) return;

  PixelBitmap scene(dc, width, height);
  PixelBitmap text(dc, width, height);
  MemoryDc scene_dc(CreateCompatibleDC(dc));
  MemoryDc text_dc(CreateCompatibleDC(dc));
  if (!scene || !text || !scene_dc || !text_dc) {
    // Without the bitmaps the bar draws itself straight to the target, and the text is left out.
    CallWindowProcW(bar_procedure_, bar_, WM_PRINTCLIENT, reinterpret_cast<WPARAM>(dc), PRF_CLIENT | PRF_ERASEBKGND);
    return;
  }
  // Declared after the bitmaps and contexts, so the selections end before either is deleted.
  SelectedObject scene_selected(scene_dc.get(), scene.bitmap.get());
  SelectedObject text_selected(text_dc.get(), text.bitmap.get());

  // The bar may leave parts of its area undrawn, such as the edges of its theme; they show the
  // window's background colour.
  FillRect(scene_dc.get(), &area, static_cast<HBRUSH>(background_brush_.get()));
  CallWindowProcW(bar_procedure_, bar_, WM_PRINTCLIENT, reinterpret_cast<WPARAM>(scene_dc.get()),
                  PRF_CLIENT | PRF_ERASEBKGND);

  const std::size_t pixel_count = static_cast<std::size_t>(width) * static_cast<std::size_t>(height);
  if (!progress_text_.empty()) {
    // GDI may hold drawing calls back in a batch. They must be finished before the program touches
    // the pixels itself.
    GdiFlush();
    std::memset(text.pixels, 0, pixel_count * 4);
    SelectedObject font(text_dc.get(), progress_font_.get());
    SetBkMode(text_dc.get(), TRANSPARENT);
    // White on black makes each colour byte the coverage of its channel, from 0 to 255, which is
    // what the blend reads.
    SetTextColor(text_dc.get(), RGB(255, 255, 255));
    RECT text_area = area;
    DrawTextW(text_dc.get(), progress_text_.c_str(), static_cast<int>(progress_text_.size()), &text_area, kTextFormat);
    // Again before direct access: the text must have reached the bitmap before its pixels are
    // read.
    GdiFlush();
    BlendReadableText(scene.pixels, text.pixels, pixel_count);
  }
  BitBlt(dc, 0, 0, width, height, scene_dc.get(), 0, 0, SRCCOPY);
}

}  // namespace tuvelu::win32
