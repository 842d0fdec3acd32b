#pragma once

#include <string>

#include "platform/services.h"
#include "vocabulary/run_outcome.h"

namespace tuvelu {


// One whole update run, from the single-instance guard to the hand-over or a
// failure exit. The normal end unloads the window; after a failure exit it
// is still there and goes with the process (its surface's owner closes it).
// With a publisher's public key (PEM), only a package signed with it is
// installed.
RunOutcome UpdateRun(Platform& platform, const std::string& update_server_base,
                     const std::string& package_public_key = {});

// "ipconfig /flushdns", started hidden at start-up.
Command FlushDnsCommand();

// The process exit status for an outcome: 0 normal end, 3 second instance,
// 4 clock too early, 10 + the failure number for a failure exit (11 to 14).
int ExitStatus(const RunOutcome& outcome);

}  // namespace tuvelu
