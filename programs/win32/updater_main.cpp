#include "driver/update_run.h"
#include "generated/package_key.h"
#include "generated/server_base.h"
#include "platform/win32/win32_crypto.h"
#include "platform/win32/win32_files.h"
#include "platform/win32/win32_http.h"
#include "platform/win32/win32_processes.h"
#include "platform/win32/win32_system.h"
#include "platform/win32/win32_ui.h"
#include "platform/win32/win32_window.h"
#include "platform/win32/windows_api.h"
#include "transfer/differential_download.h"
#include "transfer/parallel_download.h"

#include <cstdlib>

// libstdc++'s default terminate handler prints the demangled type of an
// uncaught exception to a console this GUI program does not have, and brings
// in some 46 KB of demangler. wWinMain catches everything; ending at once is
// all that is left to do here.
namespace __gnu_cxx {
void __verbose_terminate_handler() { std::abort(); }
}  // namespace __gnu_cxx

namespace {

// The run returns an outcome on every path; this status marks an error that
// escaped it, which would otherwise end the process with a runtime dialog.
constexpr int kUnexpectedErrorStatus = 1;

}  // namespace

int WINAPI wWinMain(HINSTANCE instance, HINSTANCE, PWSTR, int) {
  using namespace tuvelu::win32;
  try {
    Win32SystemServices system;
    // Confined to the application directory: no folder below it is entered
    // through a link, nor renamed away while a call acts in it.
    Win32FileSystem files(system.ApplicationDirectory());
    Win32ProcessLauncher processes;
#if TUVELU_PARALLEL_PIECES > 1 || TUVELU_DIFFERENTIAL
    // Pieces side by side, or one after another on a kept connection, on
    // worker threads; only such a build links them in.
    WinHttpBatchClient http(system);
#else
    WinHttpClient http(system);
#endif
#if TUVELU_PARALLEL_PIECES > 1
    const tuvelu::ParallelPieces parallel{TUVELU_PARALLEL_PIECES, &tuvelu::DownloadPiecesSideBySide};
#else
    const tuvelu::ParallelPieces parallel;
#endif
#if TUVELU_DIFFERENTIAL
    const tuvelu::DifferentialDownload differential{&tuvelu::DownloadDifferentially};
#else
    const tuvelu::DifferentialDownload differential;
#endif
    Win32Dialogs dialogs;
    Win32UiServices ui;             // holds the common controls library ...
    Win32WindowSurface window(instance);  // ... so the window goes first
    CngVerifier crypto;
    tuvelu::Platform platform{http, files, processes, system, dialogs, ui, window, crypto};
    return tuvelu::ExitStatus(tuvelu::UpdateRun(platform, TUVELU_UPDATE_SERVER_BASE,
                                                TUVELU_PACKAGE_PUBLIC_KEY_PEM, parallel,
                                                differential));
  } catch (...) {
    return kUnexpectedErrorStatus;
  }
}
