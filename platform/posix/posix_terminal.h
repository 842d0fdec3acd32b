#pragma once

// The window and the message boxes as a terminal front end on standard error,
// so that standard output stays free.
//
// The window is shown as what a repaint of it would show: its status line,
// and while the bar is visible a bar with its text. A view is printed when a
// repaint happens (show, refresh, message pump) and only if it differs from
// the last one printed. On a terminal the bar is redrawn in place; elsewhere
// every change of the bar's text is a line of its own.
//
// A message box prints its caption, its icon kind and its text, and waits
// for Enter only when standard input is a terminal.
//
// The frame queries answer as a system without a compositing window manager:
// composition off (S_OK, flag 0), no remote session, build 0. So the run
// chooses its own rounded frame, whose calls are carried out as no-ops; the
// paint step is run on every repaint with a painter that draws nothing.
// Busy pointer and focus have no terminal counterpart and do nothing.

#include <cstdio>
#include <optional>
#include <string>

#include "platform/services.h"

namespace tuvelu::posix {

class Terminal {
 public:
  // `in` is read for Enter when `wait_for_enter`; output goes to `out`.
  Terminal(std::FILE* out, bool in_place, std::FILE* in, bool wait_for_enter);
  // Standard error and standard input, each used as a terminal when it is one.
  static Terminal Standard();

  // A status line, printed as a line of its own.
  void PrintStatus(const std::string& status);
  // The bar line: redrawn in place, or printed as a new line.
  void PrintBar(const std::string& bar);
  // Ends a bar line drawn in place, so that the next output starts afresh.
  void EndLine();
  bool in_place() const { return in_place_; }
  void ShowMessage(const std::string& text, MessageIcon icon, const std::string& caption);

 private:
  void Write(const std::string& text);

  std::FILE* out_;
  bool in_place_;
  std::FILE* in_;
  bool wait_for_enter_;
  bool line_open_ = false;
};

class TerminalDialogs : public Dialogs {
 public:
  explicit TerminalDialogs(Terminal& terminal) : terminal_(terminal) {}
  void ShowMessage(const std::string& text, MessageIcon icon, const std::string& caption) override {
    terminal_.ShowMessage(text, icon, caption);
  }

 private:
  Terminal& terminal_;
};

class TerminalWindow;

class TerminalUi : public UiServices {
 public:
  explicit TerminalUi(TerminalWindow& window) : window_(window) {}
  void InitCommonControlsEx(const CommonControlsRequest&) override {}
  void InitCommonControls() override {}
  void PumpMessages() override;
  void SetBusyCursor(bool) override {}
  CompositionAnswer DwmIsCompositionEnabled() override { return {0, false}; }
  bool IsRemoteSession() override { return false; }
  OsVersionAnswer RtlGetVersion() override { return {0, 0}; }

 private:
  TerminalWindow& window_;
};

class TerminalWindow : public WindowSurface {
 public:
  // The bar's width in characters, brackets excluded.
  static constexpr int kBarWidth = 30;

  explicit TerminalWindow(Terminal& terminal) : terminal_(terminal) {}
  // A window still there at the end of the process (after a failure exit)
  // goes with it: its line is ended.
  ~TerminalWindow() override { terminal_.EndLine(); }
  TerminalWindow(const TerminalWindow&) = delete;
  TerminalWindow& operator=(const TerminalWindow&) = delete;

  void Create(const WindowLayout& layout, PaintHandler& painter) override;
  void Destroy() override;
  void Show() override;
  void Focus() override {}
  void SetStatusText(const std::string& text) override { layout_.status_text = text; }
  void SetStatusTop(int twips) override { layout_.status_rect.top = twips; }
  void SetProgressVisible(bool visible) override { layout_.progress_visible = visible; }
  void SetProgressRange(std::int32_t range_end) override { layout_.progress_range = range_end; }
  void SetProgressValue(std::int32_t value) override { layout_.progress_value = value; }
  void SetProgressText(const std::string& text) override { layout_.progress_text = text; }
  void ResetProgressMode() override {}
  void RefreshProgress() override;
  void RefreshWindow() override;
  void SetRoundCornerPreference() override {}
  std::uint32_t GetClassStyle() override { return class_style_; }
  void SetClassStyle(std::uint32_t style) override { class_style_ = style; }
  PixelSize ClientSize() override;
  void SetRoundRegion(int, int, int) override {}

  // Paints, then prints what changed: the repaint that a message pump
  // dispatches.
  void Repaint();
  // The bar as drawn: "[####......] text".
  static std::string BarLine(std::int32_t value, std::int32_t range_end, const std::string& text);

 private:
  void Print();

  Terminal& terminal_;
  WindowLayout layout_;
  PaintHandler* painter_ = nullptr;
  bool created_ = false;
  bool shown_ = false;
  std::uint32_t class_style_ = 0;
  std::optional<std::string> printed_status_;
  std::optional<std::string> printed_bar_;  // the bar in place, else its text
};

}  // namespace tuvelu::posix
