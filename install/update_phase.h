#pragma once

#include "run/run_context.h"

namespace tuvelu {

// "taskkill /IM tuvel.exe /F", started hidden.
Command StopMainProgramCommand();
void StopMainProgram(RunContext& run);

// The update: the downloading layout, the stop of the main program, the
// download, the installing layout and the installation.
void ApplyUpdate(RunContext& run);

// Checks and stages the whole package, then places its files; a failure
// before the placement touches nothing, one during it is undone.
void InstallPackage(RunContext& run);

}  // namespace tuvelu
