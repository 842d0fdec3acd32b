#pragma once

#include <string>
#include <string_view>

#include "driver/run_context.h"

namespace tuvelu {

inline constexpr char kCheckRetryStatus[] = "Tuvel - Reintentando comprobación";
inline constexpr char kCompletionSwitch[] = "-actualizacionCompletada";

// The first line of a version file: everything before the first carriage
// return; a line feed alone stays in the text.
std::string_view FirstLine(std::string_view text);

void ReadInstalledVersion(RunContext& run);
void CheckRemoteVersion(RunContext& run);
void DecideUpdate(RunContext& run);
void CheckMainExecutable(RunContext& run);

Command FlushDnsCommand();
Command StopMainProgramCommand();
Command MainProgramCommand(const AppDirectory& app);

void ApplyUpdate(RunContext& run);
void StopMainProgram(RunContext& run);
void InstallPackage(RunContext& run);

void HandOver(RunContext& run);

}  // namespace tuvelu
