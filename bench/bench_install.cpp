// tuvelu_bench_install APP_DIR [--key PUBLIC_PEM --version V] [--check-only]:
// InstallPackage of APP_DIR/update.zip over the real file system; with a
// publisher's key and the offered version V, as a build with that key
// installs; with --check-only, only the check of the package's signature and
// version. No HTTP client is linked in, so that the process starts as light as
// the tool it is compared with: in the updater the libraries are loaded long
// before the installation.

#include <cstdio>
#include <exception>
#include <fstream>
#include <sstream>
#include <string_view>

#include "bench/bench_platform.h"
#include "install/update_phase.h"
#include "run/run_context.h"
#include "install/publisher_check.h"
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
  std::string public_key;
  std::string version;
  bool check_only = false;
  for (int i = 2; i < argc; ++i) {
    const std::string_view argument = argv[i];
    if (argument == "--key" && i + 1 < argc) {
      std::ifstream file(argv[++i]);
      std::ostringstream text;
      text << file.rdbuf();
      public_key = text.str();
    } else if (argument == "--version" && i + 1 < argc) {
      version = argv[++i];
    } else if (argument == "--check-only") {
      check_only = true;
    } else {
      argc = 0;
    }
  }
  if (argc < 2 || (check_only && public_key.empty())) {
    std::fputs("usage: tuvelu_bench_install APP_DIR [--key PUBLIC_PEM --version V] [--check-only]\n",
               stderr);
    return 2;
  }
  try {
    RefusingHttp http;
    posix::PosixFileSystem files;
    tuvelu::RefusingProcesses processes;
    bench::BenchSystem system(argv[1]);
    tuvelu::RefusingDialogs dialogs;
    tuvelu::QuietUi ui;
    tuvelu::QuietWindow window;
    posix::OpensslVerifier crypto;
    Platform platform{http, files, processes, system, dialogs, ui, window, crypto};
    RunContext run(platform, "", public_key);
    run.remote_version = version;
    if (check_only) {
      return bench::TimePhase("check", system, [&] {
        std::unique_ptr<ReadableFile> package = files.OpenRead(run.app.AppPath(kPackageFileName));
        CheckPublisherSignature(run, *package);
      });
    }
    return bench::TimePhase("install", system, [&] { InstallPackage(run); });
  } catch (const std::exception& error) {
    std::fprintf(stderr, "install: %s\n", error.what());
    return 1;
  }
}
