#include <cstdio>
#include <exception>

#include "driver/update_run.h"
#include "generated/package_key.h"
#include "generated/server_base.h"
#include "platform/posix/posix_crypto.h"
#include "platform/posix/posix_files.h"
#include "platform/posix/posix_http.h"
#include "platform/posix/posix_processes.h"
#include "platform/posix/posix_system.h"
#include "platform/posix/posix_terminal.h"
#include "transfer/differential_download.h"
#include "transfer/parallel_download.h"

int main() {
  using namespace tuvelu::posix;
  try {
    PosixSystemServices system;
    // Confined to the application directory: no link below it is followed.
    PosixFileSystem files(system.ApplicationDirectory());
    PosixProcessLauncher processes(files);
    CurlHttpClient http(system);
    Terminal terminal = Terminal::Standard();
    TerminalDialogs dialogs(terminal);
    TerminalWindow window(terminal);
    TerminalUi ui(window);
    OpensslVerifier crypto;
    tuvelu::Platform platform{http, files, processes, system, dialogs, ui, window, crypto};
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
    return tuvelu::ExitStatus(tuvelu::UpdateRun(platform, TUVELU_UPDATE_SERVER_BASE,
                                                TUVELU_PACKAGE_PUBLIC_KEY_PEM, parallel,
                                                differential));
  } catch (const std::exception& error) {
    // Only what happens before the run takes over can end here: libcurl that
    // cannot start, a single-instance guard that cannot be checked, memory
    // that runs out. The status marks an error that escaped the run.
    std::fprintf(stderr, "tuvelu: %s\n", error.what());
    return 1;
  } catch (...) {
    std::fprintf(stderr, "tuvelu: unexpected error\n");
    return 1;
  }
}
