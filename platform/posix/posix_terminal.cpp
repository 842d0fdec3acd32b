/*
 * Turns the state of a window and its message boxes into lines of text on a stream. The window's
 * setters only change its stored layout; a repaint or a progress refresh then leads to Print,
 * which compares the status and the bar with what it printed last and passes on the differences.
 * Terminal remembers whether a bar drawn in place still lacks its line break, so that a status
 * line or a message box ends that line before it writes its own.
 */
#include "platform/posix/posix_terminal.h"

#include <unistd.h>

#include <algorithm>

namespace tuvelu::posix {
namespace {

constexpr int kTwipsPerPixel = 15;

// Half a pixel is added before the division, so sizes of zero or more round to the nearest pixel:
// 22 twips give 29 / 15 = 1, 23 give 30 / 15 = 2.
int TwipsToPixels(int twips) { return (twips + kTwipsPerPixel / 2) / kTwipsPerPixel; }

class NullPainter : public FramePainter {
 public:
  explicit NullPainter(PixelSize size) : size_(size) {}
  PixelSize ClientSize() override { return size_; }
  void SelectNullPen() override {}
  void RestorePen() override {}
  void FillRoundRect(int, int, int, int, int, int, Rgb) override {}

 private:
  PixelSize size_;
};

const char* IconKind(MessageIcon icon) { return icon == MessageIcon::kError ? "error" : "advertencia"; }

}  // namespace

Terminal::Terminal(std::FILE* out, bool in_place, std::FILE* in, bool wait_for_enter)
    : out_(out), in_place_(in_place), in_(in), wait_for_enter_(wait_for_enter) {}

Terminal Terminal::Standard() {
  return Terminal(stderr, ::isatty(STDERR_FILENO) == 1, stdin, ::isatty(STDIN_FILENO) == 1);
}

void Terminal::Write(const std::string& text) {
  std::fwrite(text.data(), 1, text.size(), out_);
  // A bar drawn in place has no line break, so without the flush a buffered stream could hold it
  // back.
  std::fflush(out_);
}

void Terminal::EndLine() {
  if (line_open_) Write("\n");
  line_open_ = false;
}

void Terminal::PrintStatus(const std::string& status) {
  EndLine();
  Write(status + "\n");
}

void Terminal::PrintBar(const std::string& bar) {
  if (in_place_) {
    std::string line = "\r\033[K";  // back to the line's start, clear it, draw
    line += bar;
    Write(line);
    line_open_ = true;
  } else {
    Write(bar + "\n");
  }
}

void Terminal::ShowMessage(const std::string& text, MessageIcon icon, const std::string& caption) {
  EndLine();
  // The text is printed as given, line breaks included.
  std::string box = "\n[";
  box += IconKind(icon);
  box += "] ";
  box += caption;
  box += '\n';
  box += text;
  box += '\n';
  Write(box);
  if (!wait_for_enter_) return;
  Write("Pulse Intro para continuar.");
  int c;
  // Reads to the end of the line, so that characters typed before Enter are not left over to
  // answer the next message box. At the end of input no Enter was echoed, hence the line break
  // written afterwards.
  do {
    c = std::fgetc(in_);
  } while (c != '\n' && c != EOF);
  if (c == EOF) Write("\n");
}

void TerminalUi::PumpMessages() { window_.Repaint(); }

void TerminalWindow::Create(const WindowLayout& layout, PaintHandler& painter) {
  layout_ = layout;
  // Only the address is kept: the handler must stay alive until Destroy clears it, as each repaint
  // in between calls it.
  painter_ = &painter;
  created_ = true;
  shown_ = false;
}

void TerminalWindow::Destroy() {
  terminal_.EndLine();
  created_ = false;
  shown_ = false;
  painter_ = nullptr;
}

void TerminalWindow::Show() {
  shown_ = true;
  Repaint();
}

void TerminalWindow::RefreshProgress() {
  if (shown_) Print();
}

void TerminalWindow::RefreshWindow() { Repaint(); }

PixelSize TerminalWindow::ClientSize() {
  return {TwipsToPixels(layout_.client_width), TwipsToPixels(layout_.client_height)};
}

void TerminalWindow::Repaint() {
  if (!created_) return;
  if (painter_ != nullptr) {
    NullPainter painter(ClientSize());
    painter_->OnPaint(painter);
  }
  if (shown_) Print();
}

std::string TerminalWindow::BarLine(std::int32_t value, std::int32_t range_end, const std::string& text) {
  int filled = 0;
  if (range_end > 0) {
    // The clamp keeps the fill within 0 to kBarWidth, so neither count below can turn negative and
    // wrap as a size. The 64-bit type holds the product for large values. With value 50 of 200, 50
    // * 30 / 200 = 7 marks are drawn.
    std::int64_t clamped = std::clamp<std::int64_t>(value, 0, range_end);
    filled = static_cast<int>(clamped * kBarWidth / range_end);
  }
  std::string line;
  line.reserve(kBarWidth + 3 + text.size());
  line += '[';
  line.append(static_cast<std::size_t>(filled), '#');
  line.append(static_cast<std::size_t>(kBarWidth - filled), '.');
  line += "] ";
  line += text;
  return line;
}

void TerminalWindow::Print() {
  // Before the first print the optional is empty and so differs from every text, even an empty
  // one.
  if (printed_status_ != layout_.status_text) {
    terminal_.PrintStatus(layout_.status_text);
    printed_status_ = layout_.status_text;
    printed_bar_.reset();  // the bar goes below the new status line
  }
  if (!layout_.progress_visible) {
    if (printed_bar_) terminal_.EndLine();
    printed_bar_.reset();
    return;
  }
  std::string bar = BarLine(layout_.progress_value, layout_.progress_range, layout_.progress_text);
  // In place the bar follows every change of its fill; off a terminal only a
  // change of its text makes a new line.
  const std::string& compared = terminal_.in_place() ? bar : layout_.progress_text;
  if (compared != printed_bar_) {
    terminal_.PrintBar(bar);
    printed_bar_ = compared;
  }
}

}  // namespace tuvelu::posix
