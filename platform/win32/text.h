#pragma once

// UTF-8 (the core's strings) to UTF-16 (the Windows API's) and back.

#include <string>
#include <string_view>

namespace tuvelu::win32 {

std::wstring Widen(std::string_view utf8);
std::string Narrow(std::wstring_view utf16);

}  // namespace tuvelu::win32
