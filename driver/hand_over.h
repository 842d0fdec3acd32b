#pragma once

#include "run/run_context.h"

namespace tuvelu {

inline constexpr char kCompletionSwitch[] = "-actualizacionCompletada";

Command MainProgramCommand(const AppDirectory& app);

// Starts the main program and ends the run normally.
void HandOver(RunContext& run);

}  // namespace tuvelu
