#pragma once

#include <optional>
#include <string>

#include "run/run_context.h"

namespace tuvelu {

// The highest version a build with a publisher's key has installed, kept in
// ".tuvelu-highest" in the application directory (hidden on Windows). The
// failure exits delete "ver.info", so the installed version alone cannot
// stop an older, genuinely signed package from being installed again; this
// record can, since nothing but a higher version changes it. It is not a
// secret: it guards against the server, not against the machine's users.

// The recorded version, or nullopt when there is no record. A record that
// cannot be read, or that is not one, raises.
std::optional<std::string> ReadVersionRecord(const AppDirectory& app);

// Raises the record to `version` when there is none, it cannot be read (it
// is rebuilt), or `version` sorts after it; the new record is written aside, flushed and renamed into place, so a
// power cut leaves the old record or the new one. An empty version is never
// recorded.
void KeepHighestVersion(const AppDirectory& app, const std::string& version);

// Raises SignatureError when `version` sorts before a readable record: a
// package of that version is not installed. A record that cannot be read
// refuses nothing (the start rebuilt it from the installed version where
// there was one).
void RefuseVersionBelowRecord(const AppDirectory& app, const std::string& version);

}  // namespace tuvelu
