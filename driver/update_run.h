#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "platform/services.h"

namespace tuvelu {

struct RunContext;

// Whether a response is the piece of bytes start..end of the package.
using PieceCheck = std::function<bool(const HttpResponse& response, std::int64_t start, std::int64_t end)>;

// Pieces of the package in flight at once, and the download that fetches them
// so (DownloadPiecesSideBySide, transfer/parallel_download.h). Only a build
// that fetches pieces side by side names that download, so that no other
// links it in.
struct ParallelPieces {
  int count = 1;
  bool (*download)(RunContext& run, const std::string& url, WritableFile& package, std::int32_t total_size,
                   int most_in_flight, const PieceCheck& is_piece) = nullptr;
};

enum class FailureKind {
  kReadVersionFailure = 1,
  kConnectionFailure = 2,
  kFilesFailure = 3,
  kDownloadFailure = 4,
};

enum class RunEnd { kSecondInstance, kClockTooEarly, kFailureExit, kNormalEnd };

struct RunOutcome {
  RunEnd end = RunEnd::kNormalEnd;
  FailureKind failure = FailureKind::kFilesFailure;  // meaningful for kFailureExit only
  bool operator==(const RunOutcome&) const = default;
};

// One whole update run, from the single-instance guard to the hand-over or a
// failure exit. The normal end unloads the window; after a failure exit it
// is still there and goes with the process (its surface's owner closes it).
// With a publisher's public key (PEM), only a package signed with it is
// installed. With `parallel` above one piece, that many pieces of the
// package may be in flight at once.
RunOutcome UpdateRun(Platform& platform, const std::string& update_server_base,
                     const std::string& package_public_key = {}, ParallelPieces parallel = {});

// The process exit status for an outcome: 0 normal end, 3 second instance,
// 4 clock too early, 10 + the failure number for a failure exit (11 to 14).
int ExitStatus(const RunOutcome& outcome);

}  // namespace tuvelu
