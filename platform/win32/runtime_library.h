#pragma once

// Optional system functions, looked up when first called, so that the
// program starts on systems that lack them.

#include <string>

#include "platform/win32/handles.h"
#include "platform/win32/windows_api.h"

namespace tuvelu::win32 {

class RuntimeLibrary {
 public:
  enum class Search {
    // Only the system directory: a DLL of the same name beside the program
    // is never loaded.
    kSystemDirectory,
    // By name, so that the activation context of the manifest chooses the
    // side-by-side version (common controls 6).
    kActivationContext,
  };

  RuntimeLibrary(std::wstring file_name, Search search)
      : file_name_(std::move(file_name)), search_(search) {}

  // The function, or null when the library or the function is missing.
  template <typename Function>
  Function* Find(const char* function_name) {
    FARPROC address = FindAddress(function_name);
    if (address == nullptr) return nullptr;
    // Through void(*)(), the function type that converts without warning.
    return reinterpret_cast<Function*>(reinterpret_cast<void (*)()>(address));
  }

 private:
  FARPROC FindAddress(const char* function_name);

  std::wstring file_name_;
  Search search_;
  bool tried_ = false;
  Module module_;
};

// The system directory, without a trailing separator.
std::wstring SystemDirectory();

}  // namespace tuvelu::win32
