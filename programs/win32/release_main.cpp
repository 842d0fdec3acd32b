/*
 * Starts the release tool on Windows: wmain converts the arguments to std::string, builds the
 * Windows back ends and hands both to RunReleaseTool, whose result becomes the exit status. Output
 * goes through two ConsoleOutput objects that settle at construction whether they face a console.
 * They live outside the try block, so the handler can still report an exception on err.
 */
#include <cstdlib>
#include <string>
#include <vector>

#include "platform/win32/text.h"
#include "platform/win32/win32_crypto.h"
#include "platform/win32/win32_error.h"
#include "platform/win32/win32_files.h"
#include "platform/win32/win32_http.h"
#include "platform/win32/win32_system.h"
#include "platform/win32/windows_api.h"
#include "release/release_tool.h"

namespace {

// A console gets UTF-16 text, whatever its code page; a file or a pipe gets
// the UTF-8 bytes.
class ConsoleOutput : public tuvelu::release::TextOutput {
 public:
  explicit ConsoleOutput(DWORD which) : handle_(GetStdHandle(which)) {
    DWORD mode = 0;
    // GetConsoleMode succeeds only on a console handle, so a redirected stream leaves console_
    // false. A process without standard handles can get null here, and Write then drops its text.
    console_ = handle_ != nullptr && handle_ != INVALID_HANDLE_VALUE && GetConsoleMode(handle_, &mode);
  }

  void Write(std::string_view text) override {
    if (handle_ == nullptr || handle_ == INVALID_HANDLE_VALUE || text.empty()) return;
    DWORD written = 0;
    if (console_) {
      const std::wstring wide = tuvelu::win32::Widen(text);
      WriteConsoleW(handle_, wide.data(), static_cast<DWORD>(wide.size()), &written, nullptr);
    } else {
      WriteFile(handle_, text.data(), static_cast<DWORD>(text.size()), &written, nullptr);
    }
  }

  bool IsTerminal() override { return console_; }

 private:
  HANDLE handle_;
  bool console_ = false;
};

std::string MakeWorkDirectory() {
  wchar_t temporary[MAX_PATH + 1];
  const DWORD length = GetTempPathW(MAX_PATH + 1, temporary);
  // On success the length leaves out the terminator; if the buffer is too small it is the size
  // needed instead, so a value above MAX_PATH means temporary holds no usable path.
  if (length == 0 || length > MAX_PATH) throw tuvelu::win32::LastError("GetTempPathW");
  for (unsigned attempt = 0;; ++attempt) {
    const std::wstring path = std::wstring(temporary, length) + L"tuvelu-release-" +
                              std::to_wstring(GetCurrentProcessId()) + L"-" +
                              std::to_wstring(GetTickCount()) + L"-" + std::to_wstring(attempt);
    if (CreateDirectoryW(path.c_str(), nullptr)) return tuvelu::win32::Narrow(path);
    // Only a name already taken earns another try with the next number; other errors throw at
    // once. The test still passes at attempt 100, so 101 is the last one tried.
    if (GetLastError() != ERROR_ALREADY_EXISTS || attempt > 100) {
      throw tuvelu::win32::LastError("CreateDirectoryW");
    }
  }
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
  using namespace tuvelu::win32;
  ConsoleOutput out(STD_OUTPUT_HANDLE);
  ConsoleOutput err(STD_ERROR_HANDLE);
  try {
    std::vector<std::string> arguments;
    for (int i = 1; i < argc; ++i) arguments.push_back(Narrow(argv[i]));
    Win32FileSystem files;
    Win32SystemServices system;
    WinHttpBatchClient http(system);  // check --parallel N sends pieces side by side
    CngVerifier crypto;
    CngSigner signer;
    tuvelu::release::ToolServices services{http,   files, system, crypto, signer,
                                           out,    err,   MakeWorkDirectory,
                                           // check --ca: Linux only; Windows' own store, as clients.
                                           {}};
    return tuvelu::release::RunReleaseTool(arguments, services);
  } catch (const std::exception& error) {
    err.Write(std::string("tuvelu-release: ") + error.what() + "\n");
    return tuvelu::release::kExitToolError;
  }
}
