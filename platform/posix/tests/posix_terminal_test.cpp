/*
 * Drives a text terminal, its window and its message boxes against an in-memory stream and
 * compares the exact bytes they print. A test builds a Terminal from an output stream, an in-place
 * flag, an input stream and a wait flag, then sets the window or dialogs on top of it. Output is
 * taken after a step and emptied, so an expectation holds only what that step added. The steps of
 * the download script share one window, so their order matters.
 */
#include "platform/posix/posix_terminal.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>
#include <vector>

namespace tuvelu::posix {
namespace {

// A memory stream the terminal writes to.
class Capture {
 public:
  // open_memstream keeps both addresses and updates them on flush or close. stream_ is declared
  // last, so the null and zero initialisers of data_ and size_ run before this call and cannot
  // overwrite what it stores.
  Capture() : stream_(::open_memstream(&data_, &size_)) {}
  ~Capture() {
    // The stream is closed before its buffer is freed, since closing may still write to or move
    // the buffer.
    std::fclose(stream_);
    std::free(data_);
  }
  std::FILE* stream() const { return stream_; }
  std::string TakeText() {
    // data_ and size_ are current only after a flush.
    std::fflush(stream_);
    std::string text(data_, size_);
    // Going back to the start and flushing again sets size_ to the position, 0. The next text
    // overwrites the old bytes, and what is left of a longer old text lies beyond size_.
    std::rewind(stream_);
    std::fflush(stream_);
    return text;
  }

 private:
  char* data_ = nullptr;
  std::size_t size_ = 0;
  std::FILE* stream_;
};

class CountingPainter : public PaintHandler {
 public:
  void OnPaint(FramePainter& painter) override {
    ++paints;
    size = painter.ClientSize();
  }
  int paints = 0;
  PixelSize size;
};

// Sizes are in twips, at 15 to the pixel: 6990 / 15 = 466 and 1245 / 15 = 83, the client size a
// later test expects. The progress bar stays hidden, as the layout's default has it.
WindowLayout CheckingLayout() {
  WindowLayout layout;
  layout.client_width = 6990;
  layout.client_height = 1245;
  layout.status_text = "Tuvel - Comprobando actualizaciones";
  layout.progress_range = 1048580;
  return layout;
}

struct Step {
  std::function<void(TerminalWindow&, TerminalUi&)> act;
  std::string on_a_pipe;      // what a pipe or file receives
  std::string on_a_terminal;  // what a terminal receives
};

// Returns to the first column and erases to the end of the line, so a shorter bar text leaves no
// tail of a longer one.
const std::string kClear = "\r\033[K";
const std::string kEmptyBar = "[" + std::string(30, '.') + "] ";

// A setter alone prints nothing; the change shows at the next repaint, which RefreshWindow,
// RefreshProgress or PumpMessages brings about. The new download status therefore appears one step
// later, together with the first bar. A pipe gets each changed bar as a finished line, while a
// terminal keeps the bar line open and redraws it.
std::vector<Step> DownloadSteps() {
  return {
      {[](TerminalWindow& w, TerminalUi&) { w.Show(); },
       "Tuvel - Comprobando actualizaciones\n", "Tuvel - Comprobando actualizaciones\n"},
      {[](TerminalWindow& w, TerminalUi& ui) {
         w.RefreshWindow();
         ui.PumpMessages();
       },
       "", ""},
      {[](TerminalWindow& w, TerminalUi&) { w.SetStatusText("Tuvel - Descargando actualizaciones"); }, "", ""},
      {[](TerminalWindow& w, TerminalUi&) {
         w.SetProgressValue(0);
         w.SetProgressText("0% descargado");
         w.SetProgressVisible(true);
         w.RefreshProgress();
       },
       "Tuvel - Descargando actualizaciones\n" + kEmptyBar + "0% descargado\n",
       "Tuvel - Descargando actualizaciones\n" + kClear + kEmptyBar + "0% descargado"},
      {[](TerminalWindow& w, TerminalUi&) {
         w.SetProgressRange(300);
         // 1 of 300 is a tenth of one of the 30 cells, so no cell fills.
         w.SetProgressValue(1);  // fills a little, text unchanged
         w.RefreshWindow();
       },
       "", ""},
      {[](TerminalWindow& w, TerminalUi&) {
         // 150 of 300 is half the range: 15 of the 30 cells are filled.
         w.SetProgressValue(150);
         w.SetProgressText("50% descargado");
         w.RefreshWindow();
       },
       "[" + std::string(15, '#') + std::string(15, '.') + "] 50% descargado\n",
       kClear + "[" + std::string(15, '#') + std::string(15, '.') + "] 50% descargado"},
      {[](TerminalWindow& w, TerminalUi& ui) {
         // On a terminal the open bar line has to be ended before the status can print, hence the
         // leading line break; the bar is then drawn again below it.
         w.SetStatusText("Tuvel - Reintentando descarga");
         ui.PumpMessages();
       },
       "Tuvel - Reintentando descarga\n[" + std::string(15, '#') + std::string(15, '.') + "] 50% descargado\n",
       "\nTuvel - Reintentando descarga\n" + kClear + "[" + std::string(15, '#') + std::string(15, '.') +
           "] 50% descargado"},
      {[](TerminalWindow& w, TerminalUi&) {
         w.SetStatusText("Tuvel - Instalando actualizaciones");
         // With the bar hidden, only the status prints, and its line is ended. That is why
         // destroying the window next adds nothing.
         w.SetProgressVisible(false);
         w.RefreshWindow();
       },
       "Tuvel - Instalando actualizaciones\n", "\nTuvel - Instalando actualizaciones\n"},
      {[](TerminalWindow& w, TerminalUi&) { w.Destroy(); }, "", ""},
  };
}

TEST(PosixTerminalTest, PrintsWhatEachRepaintChanges) {
  for (bool in_place : {false, true}) {
    Capture out;
    Terminal terminal(out.stream(), in_place, stdin, false);
    TerminalWindow window(terminal);
    TerminalUi ui(window);
    CountingPainter painter;
    window.Create(CheckingLayout(), painter);
    EXPECT_EQ(out.TakeText(), "") << "a hidden window prints nothing";
    int index = 0;
    for (const Step& step : DownloadSteps()) {
      step.act(window, ui);
      EXPECT_EQ(out.TakeText(), in_place ? step.on_a_terminal : step.on_a_pipe)
          << (in_place ? "terminal" : "pipe") << ", step " << index;
      ++index;
    }
  }
}

// The window is never shown, yet its repaints still reach the handler. RefreshWindow and
// PumpMessages count one paint each, making 2; pumping before Create or after Destroy adds none.
TEST(PosixTerminalTest, EveryRepaintRunsThePaintStepWithTheClientSizeInPixels) {
  Capture out;
  Terminal terminal(out.stream(), false, stdin, false);
  TerminalWindow window(terminal);
  TerminalUi ui(window);
  CountingPainter painter;
  ui.PumpMessages();  // no window yet
  window.Create(CheckingLayout(), painter);
  window.RefreshWindow();
  ui.PumpMessages();
  EXPECT_EQ(painter.paints, 2);
  EXPECT_EQ(painter.size, (PixelSize{466, 83}));
  EXPECT_EQ(window.ClientSize(), (PixelSize{466, 83}));
  window.Destroy();
  ui.PumpMessages();
  EXPECT_EQ(painter.paints, 2);
}

TEST(PosixTerminalTest, FrameQueriesAnswerAsASystemWithoutComposition) {
  Capture out;
  Terminal terminal(out.stream(), false, stdin, false);
  TerminalWindow window(terminal);
  TerminalUi ui(window);
  EXPECT_EQ(ui.DwmIsCompositionEnabled().result, 0);
  EXPECT_FALSE(ui.DwmIsCompositionEnabled().enabled);
  EXPECT_FALSE(ui.IsRemoteSession());
  EXPECT_EQ(ui.RtlGetVersion().status, 0);
  EXPECT_EQ(ui.RtlGetVersion().build, 0u);
  // The result equals the added bit alone, so the style must have started at zero and kept what
  // was set. No window has been created at this point.
  window.SetClassStyle(window.GetClassStyle() | 0x20000);
  EXPECT_EQ(window.GetClassStyle(), 0x20000u);
}

TEST(PosixTerminalTest, MessageBoxShowsCaptionIconAndTextAndWaitsOnlyWhenAsked) {
  const std::string text = "Hay fallas de conexión a internet en esta PC.\r\nCompruebe que está conectado.";
  const std::string caption = "Tuvel - Instalador de actualizaciones";
  const struct {
    MessageIcon icon;
    bool wait;
    std::string input;
    std::string expected_tail;
    std::string input_left;
  } cases[] = {
      {MessageIcon::kWarning, false, "unread\n", "", "unread\n"},
      {MessageIcon::kError, true, "typed\nnext\n", "Pulse Intro para continuar.", "next\n"},
      {MessageIcon::kError, true, "", "Pulse Intro para continuar.\n", ""},  // input closed
  };
  for (const auto& c : cases) {
    Capture out;
    // An empty input still passes a length of 1, covering the string's terminator, because
    // fmemopen may refuse a length of zero. Mode "r" only reads, so the const_cast leads to no
    // write.
    std::FILE* in = ::fmemopen(const_cast<char*>(c.input.data()), c.input.size() + (c.input.empty() ? 1 : 0), "r");
    ASSERT_NE(in, nullptr);
    Terminal terminal(out.stream(), true, in, c.wait);
    TerminalWindow window(terminal);
    CountingPainter painter;
    window.Create(CheckingLayout(), painter);
    window.SetProgressVisible(true);
    window.Show();
    // Drops the status and bar printed by Show, leaving the bar line open for the message box to
    // end.
    out.TakeText();

    TerminalDialogs dialogs(terminal);
    dialogs.ShowMessage(text, c.icon, caption);
    const std::string kind = c.icon == MessageIcon::kError ? "error" : "advertencia";
    // The open bar line is ended first.
    EXPECT_EQ(out.TakeText(), "\n\n[" + kind + "] " + caption + "\n" + text + "\n" + c.expected_tail);
    // Reading on from the same stream shows how much the dialog consumed: nothing without waiting,
    // and exactly one line with it, so "typed\nnext\n" leaves "next\n".
    char rest[64] = {};
    std::size_t left = std::fread(rest, 1, sizeof rest, in);
    EXPECT_EQ(std::string(rest, left).substr(0, c.input_left.size()), c.input_left);
    std::fclose(in);
  }
}

}  // namespace
}  // namespace tuvelu::posix
