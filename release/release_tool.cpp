#include "release/release_tool.h"

#include "release/subcommands.h"
#include "release/tool_arguments.h"
#include "release/version_text.h"

namespace tuvelu::release {

int RunReleaseTool(const std::vector<std::string>& arguments, ToolServices& services) {
  // A usage error shows the usage of its own subcommand alone.
  const char* usage = kUsage;
  try {
    if (arguments.empty()) throw UsageError("a subcommand is needed");
    const std::string& command = arguments.front();
    if (IsHelp(command)) {
      services.out.Write(std::string(kHelp) + kUsage);
      return kExitSuccess;
    }
    if (command != "pack" && command != "check" && command != "keygen") {
      throw UsageError("unknown subcommand " + command);
    }
    usage = command == "pack" ? kPackUsage : command == "check" ? kCheckUsage : kKeygenUsage;
    for (const std::string& argument : arguments) {
      if (IsHelp(argument)) {
        services.out.Write(command == "pack" ? kPackHelp : command == "check" ? kCheckHelp : kKeygenHelp);
        return kExitSuccess;
      }
    }
    if (command == "keygen") return KeygenCommand(arguments, services);
    return command == "pack" ? PackCommand(arguments, services) : CheckCommand(arguments, services);
  } catch (const UsageError& error) {
    services.err.Write(Printable(std::string("tuvelu-release: ") + error.what() + "\n") + usage);
    return kExitUsage;
  } catch (const std::exception& error) {
    services.err.Write(Printable(std::string("tuvelu-release: ") + error.what() + "\n"));
    return kExitToolError;
  }
}

}  // namespace tuvelu::release
