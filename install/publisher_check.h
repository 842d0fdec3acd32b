#pragma once

#include <optional>

#include "package/package_signature.h"
#include "run/run_context.h"

namespace tuvelu {

// With a publisher's key built in (run.package_public_key not empty), the
// package must carry a signature that verifies with that key, and its
// "ver.info" must have the run's remote version as its first line, so that an
// older, genuinely signed package cannot be brought back as an update; and
// that version must not sort before the highest this build has installed
// (install/version_record.h).
// Raises SignatureError otherwise; reads the package only. Returns the
// signature's version; without a key it does nothing and returns nullopt.
// A version 2 signature vouches for the entries only through their signed
// digests: the package is refused here unless every entry carries one, and
// the caller must extract each with ExtractVerified (which the version file
// here already is).
std::optional<SignatureVersion> CheckPublisherSignature(RunContext& run, ReadableFile& package);

}  // namespace tuvelu
