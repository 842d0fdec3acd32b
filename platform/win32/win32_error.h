#pragma once

#include <string>

#include "platform/error.h"
#include "platform/win32/windows_api.h"

namespace tuvelu::win32 {

// The system's text for an error code, WinHTTP's own codes included.
std::string ErrorText(DWORD code);

// A SystemError for `code`, its text naming the call that failed.
SystemError ErrorFor(const char* call, DWORD code);

// A SystemError for the calling thread's last error.
SystemError LastError(const char* call);

}  // namespace tuvelu::win32
