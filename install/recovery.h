#pragma once

#include "run/run_context.h"

namespace tuvelu {

// At every start, before the installed version is read: finishes, or else
// undoes, a placement that a killed run or a power cut left half done; with a
// journal it cannot read, puts back every old file the staging area holds;
// removes what earlier runs left behind.
//
// Nothing is deleted from the staging area that is not also elsewhere: while
// an old file in it could not go back and the new release does not stand
// whole, the staging area and its journal stay where they are, this start
// ends in one failure exit (raises) and the next start tries again. The main
// program is never started on a mix of old and new files.
void RecoverInterruptedInstallation(RunContext& run);

}  // namespace tuvelu
