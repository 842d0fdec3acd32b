#pragma once

// The package's pieces fetched through a batch of kept connections: side by
// side, for a publisher whose server welcomes several ranged requests at once
// (a build setting; one at a time is the default), and one after another for
// the download that fetches only some ranges of the package.

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "package/zip_reader.h"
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

// The same for the bytes of `spans` (ascending, disjoint), in pieces of at
// most kChunkSize bytes that never cross from one span into the next, through
// `batch`. With `show_progress`, the progress value counts the bytes of
// `spans` received; `piece_written` hears of each piece once it is written.
bool FetchSpans(RunContext& run, HttpBatch& batch, std::size_t most_in_flight, const std::string& url,
                const std::vector<ByteSpan>& spans, WritableFile& out, const PieceCheck& is_piece,
                const std::function<void(const ByteSpan&)>& piece_written, bool show_progress = true);

}  // namespace tuvelu
