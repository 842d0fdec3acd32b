#include "transfer/parallel_download.h"

#include <algorithm>
#include <chrono>
#include <deque>
#include <map>
#include <memory>

#include "transfer/request_profile.h"
#include "transfer/transfer.h"

namespace tuvelu {
namespace {

struct Piece {
  std::int64_t start = 0;
  std::int64_t end = 0;  // the last byte, inclusive
  int attempt = 1;
};

}  // namespace

bool DownloadPiecesSideBySide(RunContext& run, const std::string& url, WritableFile& package,
                              std::int32_t total_size, int most_in_flight, const PieceCheck& is_piece) {
  const auto slots = static_cast<std::size_t>(std::max(most_in_flight, 1));
  std::unique_ptr<HttpBatch> batch = run.platform.http.StartBatch(slots);
  return FetchSpans(run, *batch, slots, url, {{0, static_cast<std::uint64_t>(total_size)}}, package, is_piece,
                    {});
}

bool FetchSpans(RunContext& run, HttpBatch& batch, std::size_t most_in_flight, const std::string& url,
                const std::vector<ByteSpan>& spans, WritableFile& out, const PieceCheck& is_piece,
                const std::function<void(const ByteSpan&)>& piece_written, bool show_progress) {
  const std::size_t slots = std::max<std::size_t>(most_in_flight, 1);
  // Pieces to ask for again (a failed attempt, the rest of a short piece),
  // before any new one; new pieces follow one another from next_start.
  std::deque<Piece> again;
  std::size_t next_span = 0;
  std::int64_t next_start = spans.empty() ? 0 : static_cast<std::int64_t>(spans.front().start);
  std::map<std::uint64_t, Piece> in_flight;
  std::uint64_t next_tag = 0;
  std::int64_t received = 0;

  for (;;) {
    while (in_flight.size() < slots && (!again.empty() || next_span < spans.size())) {
      Piece piece;
      if (!again.empty()) {
        piece = again.front();
        again.pop_front();
      } else {
        const auto limit = static_cast<std::int64_t>(spans[next_span].limit);
        piece = {next_start, std::min<std::int64_t>(next_start + kChunkSize, limit) - 1, 1};
        next_start = piece.end + 1;
        if (next_start >= limit && ++next_span < spans.size()) {
          next_start = static_cast<std::int64_t>(spans[next_span].start);
        }
      }
      const std::string range = "bytes=" + std::to_string(piece.start) + "-" + std::to_string(piece.end);
      // Each of the few connections carries one piece after another: a new
      // connection for every piece would pay its handshake and slow start
      // again each time. A connection that fails is not reused.
      batch.Start(next_tag, UpdateRequestProfile(),
                  BuildUpdateRequest("GET", url, range, static_cast<std::size_t>(piece.end - piece.start + 1),
                                     ConnectionUse::kKeepOpen),
                  PauseBeforeAttempt(piece.attempt));
      in_flight.emplace(next_tag++, piece);
    }
    if (in_flight.empty()) return true;

    const HttpCompletion done = batch.WaitForOne();
    const auto found = in_flight.find(done.tag);
    if (found == in_flight.end()) throw SystemError(kRunErrorNumber, "a request that was not started ended");
    Piece piece = found->second;
    in_flight.erase(found);

    if (!done.response || !is_piece(*done.response, piece.start, piece.end)) {
      run.window.SetStatusText(kDownloadRetryStatus);
      run.window.PumpMessages();
      if (piece.attempt == kAttempts) return false;
      ++piece.attempt;
      again.push_front(piece);
      continue;
    }
    // Written outside the attempt, as one piece at a time writes it.
    const std::vector<std::uint8_t>& body = done.response->body;
    out.WriteAt(static_cast<std::uint64_t>(piece.start), body);
    const std::int64_t through = piece.start + static_cast<std::int64_t>(body.size()) - 1;
    if (piece_written) {
      piece_written({static_cast<std::uint64_t>(piece.start), static_cast<std::uint64_t>(through + 1)});
    }
    received += static_cast<std::int64_t>(body.size());
    if (show_progress) {
      run.window.SetProgressValue(static_cast<std::int32_t>(received));
      run.window.RefreshProgress();
      run.window.RefreshWindow();
    }
    run.window.PumpMessages();
    if (through < piece.end) again.push_front({through + 1, piece.end, 1});
  }
}

}  // namespace tuvelu
