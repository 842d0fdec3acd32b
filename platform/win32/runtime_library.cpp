/*
 * Loads a DLL on the first lookup and resolves exported functions from it. That one attempt is
 * remembered even when it fails, so later lookups return null without trying the load again.
 */
#include "platform/win32/runtime_library.h"

#include "platform/win32/win32_error.h"

namespace tuvelu::win32 {

std::wstring SystemDirectory() {
  std::wstring directory(MAX_PATH, L'\0');
  for (;;) {
    const UINT length = GetSystemDirectoryW(directory.data(), static_cast<UINT>(directory.size()));
    if (length == 0) throw LastError("GetSystemDirectoryW");
    if (length < directory.size()) {
      directory.resize(length);
      break;
    }
    // The buffer was too small, so the returned length is the size needed with the terminator; on
    // success it leaves the terminator out.
    directory.resize(length);
  }
  if (!directory.empty() && directory.back() == L'\\') directory.pop_back();
  return directory;
}

FARPROC RuntimeLibrary::FindAddress(const char* function_name) {
  if (!tried_) {
    tried_ = true;
    try {
      const std::wstring path =
          search_ == Search::kSystemDirectory ? SystemDirectory() + L"\\" + file_name_ : file_name_;
      module_.Reset(LoadLibraryW(path.c_str()));
    } catch (const SystemError&) {
      // No system directory: treated as a missing library.
    }
  }
  if (!module_) return nullptr;
  return GetProcAddress(module_.get(), function_name);
}

}  // namespace tuvelu::win32
