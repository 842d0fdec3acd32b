// Runs one phase of an update on the real POSIX services, for the benchmark:
//
//   tuvelu_bench download APP_DIR SERVER_BASE   DownloadPackage into APP_DIR
//   tuvelu_bench install APP_DIR                InstallPackage of APP_DIR/update.zip
//
// The phase runs over the real file system and the real HTTP client; the
// window, the dialogs and the processes are silent stand-ins, as they are not
// what is measured. Prints the phase's own time as "phase_seconds=S" on
// standard output. Exits with 1 when the phase fails or when it paused: a
// pause means a retry or a wait, and a measurement with one in it is
// measuring the wrong thing.

#include <chrono>
#include <cstdio>
#include <cstring>
#include <exception>
#include <string>

#include "driver/phases.h"
#include "driver/run_context.h"
#include "platform/posix/posix_files.h"
#include "platform/posix/posix_http.h"
#include "platform/posix/posix_system.h"
#include "transfer/transfer.h"

namespace {

using namespace tuvelu;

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
  void Start(const Command& command) override {
    throw RunError("unexpected command: " + command.command_line);
  }
};

// The real system services in a chosen application directory, counting the
// pauses instead of taking them.
class BenchSystem : public posix::PosixSystemServices {
 public:
  explicit BenchSystem(std::string app_dir) : app_dir_(std::move(app_dir)) {}
  std::string ApplicationDirectory() override { return app_dir_; }
  void Sleep(std::chrono::milliseconds duration) override {
    if (duration.count() > 0) ++pauses_;
  }
  int pauses() const { return pauses_; }

 private:
  std::string app_dir_;
  int pauses_ = 0;
};

int Usage() {
  std::fputs("usage: tuvelu_bench download APP_DIR SERVER_BASE\n"
             "       tuvelu_bench install APP_DIR\n",
             stderr);
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) return Usage();
  const std::string phase = argv[1];
  const bool download = phase == "download" && argc == 4;
  const bool install = phase == "install" && argc == 3;
  if (!download && !install) return Usage();

  try {
    posix::CurlHttpClient http;
    posix::PosixFileSystem files;
    RefusingProcesses processes;
    BenchSystem system(argv[2]);
    RefusingDialogs dialogs;
    QuietUi ui;
    QuietWindow window;
    Platform platform{http, files, processes, system, dialogs, ui, window};
    RunContext run(platform, download ? argv[3] : "");

    const auto start = std::chrono::steady_clock::now();
    if (download) {
      if (!DownloadPackage(run)) throw RunError("the download failed");
    } else {
      InstallPackage(run);
    }
    const std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;

    if (system.pauses() > 0) {
      std::fprintf(stderr, "tuvelu_bench: %s paused %d times (a retry or a wait)\n", phase.c_str(),
                   system.pauses());
      return 1;
    }
    std::printf("phase_seconds=%.6f\n", took.count());
    return 0;
  } catch (const std::exception& error) {
    std::fprintf(stderr, "tuvelu_bench: %s failed: %s\n", phase.c_str(), error.what());
    return 1;
  }
}
