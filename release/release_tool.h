#pragma once

#include <string>
#include <vector>

#include "release/tool_services.h"

namespace tuvelu::release {

inline constexpr int kExitSuccess = 0;
inline constexpr int kExitFailure = 1;  // a refusal, a failed check, an error
inline constexpr int kExitUsage = 2;

// The whole command line of tuvelu-release, without the program name, UTF-8.
// Writes the report to services.out and refusals, warnings and the progress
// bar to services.err; returns the exit status.
int RunReleaseTool(const std::vector<std::string>& arguments, ToolServices& services);

}  // namespace tuvelu::release
