// tuvelu_bench_install APP_DIR: InstallPackage of APP_DIR/update.zip over the
// real file system. No HTTP client is linked in, so that the process starts
// as light as the tool it is compared with: in the updater the libraries are
// loaded long before the installation.

#include <cstdio>
#include <exception>

#include "bench/bench_platform.h"
#include "driver/phases.h"
#include "driver/run_context.h"
#include "platform/posix/posix_crypto.h"
#include "platform/posix/posix_files.h"

namespace {

class RefusingHttp : public tuvelu::HttpClient {
 public:
  tuvelu::HttpResponse Send(const tuvelu::RequestProfile&, const tuvelu::HttpRequest& request) override {
    throw tuvelu::RunError("unexpected request: " + request.url);
  }
};

}  // namespace

int main(int argc, char** argv) {
  using namespace tuvelu;
  if (argc != 2) {
    std::fputs("usage: tuvelu_bench_install APP_DIR\n", stderr);
    return 2;
  }
  try {
    RefusingHttp http;
    posix::PosixFileSystem files;
    bench::RefusingProcesses processes;
    bench::BenchSystem system(argv[1]);
    bench::RefusingDialogs dialogs;
    bench::QuietUi ui;
    bench::QuietWindow window;
    posix::OpensslVerifier crypto;
    Platform platform{http, files, processes, system, dialogs, ui, window, crypto};
    RunContext run(platform, "");
    return bench::TimePhase("install", system, [&] { InstallPackage(run); });
  } catch (const std::exception& error) {
    std::fprintf(stderr, "install: %s\n", error.what());
    return 1;
  }
}
