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

}  // namespace tuvelu
