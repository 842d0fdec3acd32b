#pragma once

#include "platform/services.h"

namespace tuvelu::win32 {

// Starts commands with CreateProcessW and lets them run on their own.
class Win32ProcessLauncher final : public ProcessLauncher {
 public:
  void Start(const Command& command) override;
};

}  // namespace tuvelu::win32
