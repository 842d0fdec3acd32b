#pragma once

namespace tuvelu {

// The failure exits, numbered as the process exit status shows them (10 + n).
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

}  // namespace tuvelu
