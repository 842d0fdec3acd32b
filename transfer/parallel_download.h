#pragma once

// The package's pieces fetched side by side, for a publisher whose server
// welcomes several ranged requests at once (a build setting; one at a time
// is the default).

#include <cstdint>
#include <string>

#include "run/run_context.h"

namespace tuvelu {

// Fetches bytes 0..total_size-1 into `package` (is_piece: the download's own
// rule for a piece, so that both ways of fetching apply the same one), each piece written at its own
// offset once its whole response has arrived, with up to `most_in_flight`
// requests at once. Each piece keeps its three attempts and its pauses (which
// hold no other piece back); a piece shorter than asked is continued from
// where it ends, as a piece of its own. False when a piece fails its three
// attempts (the requests still in flight are abandoned); errors outside the
// attempts (writing, the window) reach the caller.
bool DownloadPiecesSideBySide(RunContext& run, const std::string& url, WritableFile& package,
                              std::int32_t total_size, int most_in_flight, const PieceCheck& is_piece);

}  // namespace tuvelu
