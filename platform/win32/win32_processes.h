#pragma once

#include <string>

#include "platform/services.h"

namespace tuvelu::win32 {

// Starts commands with CreateProcessW and lets them run on their own.
class Win32ProcessLauncher final : public ProcessLauncher {
 public:
  std::unique_ptr<StartedProcess> Start(const Command& command) override;
};

// The executable that Start runs for a command. A bare name ("ipconfig",
// "taskkill") is taken from the system directory only: left to the
// command-line search, a program of that name in the application directory
// or the current directory would run instead of the system's. A path is
// used as it is.
std::wstring ExecutableFor(const Command& command);

}  // namespace tuvelu::win32
