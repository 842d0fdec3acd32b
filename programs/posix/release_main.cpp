/*
 * Starts the release tool on POSIX: main builds the file, system, HTTP and crypto back ends,
 * bundles them with two output streams into ToolServices and returns what RunReleaseTool returns.
 * The bundle carries MakeWorkDirectory as a callable, so main itself makes no directory. A
 * std::exception that reaches main becomes one line on stderr and the status kExitToolError.
 */
#include <stdlib.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "platform/posix/posix_crypto.h"
#include "platform/posix/posix_files.h"
#include "platform/posix/posix_http.h"
#include "platform/posix/posix_system.h"
#include "release/release_tool.h"

namespace {

class StreamOutput : public tuvelu::release::TextOutput {
 public:
  explicit StreamOutput(std::FILE* stream) : stream_(stream), terminal_(::isatty(::fileno(stream)) == 1) {}
  void Write(std::string_view text) override {
    std::fwrite(text.data(), 1, text.size(), stream_);
    // Flushed at each write, so that text without a newline shows at once and keeps its order with
    // the other stream.
    std::fflush(stream_);
  }
  bool IsTerminal() override { return terminal_; }

 private:
  std::FILE* stream_;
  bool terminal_;
};

std::string MakeWorkDirectory() {
  const char* temporary = std::getenv("TMPDIR");
  std::string pattern = std::string(temporary != nullptr && *temporary ? temporary : "/tmp") +
                        "/tuvelu-release-XXXXXX";
  // mkdtemp replaces the six X characters inside pattern's own buffer, so pattern is the finished
  // path afterwards. With TMPDIR unset or empty it lies under /tmp.
  if (::mkdtemp(pattern.data()) == nullptr) {
    throw tuvelu::SystemError(errno, "cannot make a work directory " + pattern + ": " +
                                         std::strerror(errno));
  }
  return pattern;
}

}  // namespace

int main(int argc, char** argv) {
  using namespace tuvelu::posix;
  StreamOutput out(stdout);
  StreamOutput err(stderr);
  try {
    PosixFileSystem files;
    PosixSystemServices system;
    CurlHttpClient http(system);
    OpensslVerifier crypto;
    OpensslSigner signer;
    tuvelu::release::ToolServices services{http,   files, system, crypto, signer,
                                           out,    err,   MakeWorkDirectory,
                                           [&http](const std::string& ca_file) { http.TrustOnly(ca_file); }};
    return tuvelu::release::RunReleaseTool(std::vector<std::string>(argv + 1, argv + argc), services);
  } catch (const std::exception& error) {
    err.Write(std::string("tuvelu-release: ") + error.what() + "\n");
    return tuvelu::release::kExitToolError;
  }
}
