#pragma once

#include <string>

#include "driver/run_context.h"

namespace tuvelu {

inline constexpr char kCheckRetryStatus[] = "Tuvel - Reintentando comprobación";
inline constexpr char kCompletionSwitch[] = "-actualizacionCompletada";

void ReadInstalledVersion(RunContext& run);
void CheckRemoteVersion(RunContext& run);
void DecideUpdate(RunContext& run);
void CheckMainExecutable(RunContext& run);

Command FlushDnsCommand();
Command StopMainProgramCommand();
Command MainProgramCommand(const AppDirectory& app);

// Finishes, or else undoes, a placement that a killed run left half done, and
// removes what a finished run left behind; raises when the old files cannot
// be put back.
void RecoverInterruptedInstallation(RunContext& run);
void ApplyUpdate(RunContext& run);
void StopMainProgram(RunContext& run);
void InstallPackage(RunContext& run);

void HandOver(RunContext& run);

}  // namespace tuvelu
