#include "transfer/differential_download.h"

#include "transfer/transfer.h"

namespace tuvelu {

bool DownloadDifferentially(RunContext& run, const std::string& url, std::int32_t total_size) {
  return FetchWholePackage(run, url, total_size);
}

}  // namespace tuvelu
