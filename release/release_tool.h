#pragma once

#include <string>
#include <vector>

#include "release/tool_arguments.h"
#include "release/tool_services.h"

namespace tuvelu::release {


// The whole command line of tuvelu-release, without the program name, UTF-8.
// Writes the report to services.out and refusals, warnings and the progress
// bar to services.err; returns the exit status.
int RunReleaseTool(const std::vector<std::string>& arguments, ToolServices& services);

}  // namespace tuvelu::release
