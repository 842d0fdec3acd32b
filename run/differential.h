#pragma once

#include <cstdint>
#include <string>

namespace tuvelu {

struct RunContext;

// The download that fetches only the entries that changed and keeps what it
// received across runs (DownloadDifferentially,
// transfer/differential_download.h). Only a build that downloads so names
// it, so that no other links it in.
struct DifferentialDownload {
  bool (*download)(RunContext& run, const std::string& url, std::int32_t total_size) = nullptr;
};

}  // namespace tuvelu
