// tuvelu_bench_download APP_DIR SERVER_BASE: DownloadPackage into APP_DIR
// over the real HTTP client and file system.

#include <cstdio>
#include <exception>

#include "bench/bench_platform.h"
#include "run/run_context.h"
#include "platform/posix/posix_crypto.h"
#include "platform/posix/posix_files.h"
#include "platform/posix/posix_http.h"
#include "transfer/transfer.h"

// Exit status 2 means wrong arguments; any other failure gives 1.
int main(int argc, char** argv) {
  using namespace tuvelu;
  if (argc != 3) {
    std::fputs("usage: tuvelu_bench_download APP_DIR SERVER_BASE\n", stderr);
    return 2;
  }
  // TimePhase catches what the phase throws, so this outer handler serves the set-up before it.
  // The services are declared ahead of run and are therefore destroyed after it.
  try {
    posix::PosixFileSystem files;
    tuvelu::RefusingProcesses processes;
    bench::BenchSystem system(argv[1]);
    posix::CurlHttpClient http(system);
    tuvelu::RefusingDialogs dialogs;
    tuvelu::QuietUi ui;
    tuvelu::QuietWindow window;
    posix::OpensslVerifier crypto;
    Platform platform{http, files, processes, system, dialogs, ui, window, crypto};
    RunContext run(platform, argv[2]);
    return bench::TimePhase("download", system, [&] {
      // TimePhase sees failure only as an exception, so a false result is thrown to become exit
      // status 1 instead of a printed time.
      if (!DownloadPackage(run)) throw RunError("the download failed");
    });
  } catch (const std::exception& error) {
    std::fprintf(stderr, "download: %s\n", error.what());
    return 1;
  }
}
