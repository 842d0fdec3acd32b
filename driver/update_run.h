#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "platform/services.h"
#include "run/differential.h"
#include "run/parallel_pieces.h"
#include "vocabulary/run_outcome.h"

namespace tuvelu {


// One whole update run, from the single-instance guard to the hand-over or a
// failure exit. The normal end unloads the window; after a failure exit it
// is still there and goes with the process (its surface's owner closes it).
// With a publisher's public key (PEM), only a package signed with it is
// installed. With `parallel` above one piece, that many pieces of the
// package may be in flight at once. With `differential`, only the entries
// that differ from the installed files are fetched, and a download cut short
// is continued by the next start.
RunOutcome UpdateRun(Platform& platform, const std::string& update_server_base,
                     const std::string& package_public_key = {}, ParallelPieces parallel = {},
                     DifferentialDownload differential = {});

// "ipconfig /flushdns", started hidden at start-up.
Command FlushDnsCommand();

// The process exit status for an outcome: 0 normal end, 3 second instance,
// 4 clock too early, 10 + the failure number for a failure exit (11 to 14).
int ExitStatus(const RunOutcome& outcome);

}  // namespace tuvelu
