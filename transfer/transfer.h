#pragma once

#include <chrono>
#include <cstdint>
#include <string>

#include "run/run_context.h"

namespace tuvelu {

inline constexpr std::int32_t kChunkSize = 524288;
// The longest version file taken: a body beyond it is not a version, and no
// request holds more than a piece in memory.
inline constexpr std::size_t kLargestVersionFile = kChunkSize;
// Every retried request (the version check, the size probe, each piece):
// three attempts, the pause before each (attempt - 1) x 5000 ms. The release
// check retries with these same numbers.
inline constexpr int kAttempts = 3;
inline constexpr std::chrono::milliseconds kRetryStep{5000};
inline constexpr std::chrono::milliseconds PauseBeforeAttempt(int attempt) {
  return (attempt - 1) * kRetryStep;
}
// Sleeps the pause before that attempt.
inline void SleepBeforeAttempt(RunContext& run, int attempt) {
  run.platform.system.Sleep(PauseBeforeAttempt(attempt));
}
inline constexpr char kDownloadRetryStatus[] = "Tuvel - Reintentando descarga";

// One attempt at the remote "ver.info": its body on status 200, otherwise ""
// (also for a body longer than kLargestVersionFile). Never raises.
std::string FetchRemoteVersion(RunContext& run);

// The package's size from a HEAD request with "Range: bytes=0-", or -1.
// Never raises.
std::int32_t ProbePackageSize(RunContext& run, const std::string& url);

// Downloads "update.zip" into the application directory in ranged pieces.
// False when the probe or a piece fails its three attempts; errors outside
// the attempts (files, window) reach the caller.
bool DownloadPackage(RunContext& run);

// The download's pieces after the probe: every byte of the package, from the
// first, into "update.zip" (deleted first). False when a piece fails its
// three attempts.
bool FetchWholePackage(RunContext& run, const std::string& url, std::int32_t total_size);

// The download's rule for a piece of a package of `total_size` bytes
// (IsPieceFrom), as the ways of fetching pieces side by side take it.
PieceCheck PieceOfPackage(std::int64_t total_size);

}  // namespace tuvelu
