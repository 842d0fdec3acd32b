#pragma once

#include <string>
#include <string_view>

namespace tuvelu {

// Code page 437, the legacy code page the ZIP format names and the OEM code
// page of a US system, to UTF-8.
std::string DecodeCodePage437(std::string_view bytes);

}  // namespace tuvelu
