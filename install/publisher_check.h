#pragma once

#include "run/run_context.h"

namespace tuvelu {

// With a publisher's key built in (run.package_public_key not empty), the
// package must carry a signature that verifies with that key, and its
// "ver.info" must have the run's remote version as its first line, so that an
// older, genuinely signed package cannot be brought back as an update; and
// that version must not sort before the highest this build has installed
// (install/version_record.h).
// Raises SignatureError otherwise; reads the package only. Without a key it
// does nothing.
void CheckPublisherSignature(RunContext& run, ReadableFile& package);

}  // namespace tuvelu
