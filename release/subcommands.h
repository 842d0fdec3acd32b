#pragma once

// The three subcommands of tuvelu-release, each given its whole command line
// (the subcommand first). They write their report to services.out and
// refusals to services.err, raise UsageError for a wrong command line, and
// return the exit status.

#include <string>
#include <vector>

#include "release/tool_services.h"

namespace tuvelu::release {

int KeygenCommand(const std::vector<std::string>& arguments, ToolServices& services);
int PackCommand(const std::vector<std::string>& arguments, ToolServices& services);
int CheckCommand(const std::vector<std::string>& arguments, ToolServices& services);

}  // namespace tuvelu::release
