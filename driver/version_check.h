#pragma once

#include "run/run_context.h"

namespace tuvelu {

inline constexpr char kCheckRetryStatus[] = "Tuvel - Reintentando comprobación";

// The installed version: the first line of "ver.info", or "" without one.
void ReadInstalledVersion(RunContext& run);
// The offered version, with up to three attempts; "" after a warning when
// none answers.
void CheckRemoteVersion(RunContext& run);
void DecideUpdate(RunContext& run);
// A missing main program is installed again, after a warning.
void CheckMainExecutable(RunContext& run);

}  // namespace tuvelu
