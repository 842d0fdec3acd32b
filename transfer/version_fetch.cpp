/*
 * Makes a single GET for the version text; a caller that wants retries has to repeat the call.
 */
#include "transfer/request_profile.h"
#include "transfer/transfer.h"

namespace tuvelu {

std::string FetchRemoteVersion(RunContext& run) {
  try {
    const std::string url =
        ObjectUrl(run.server_base, kVersionObjectPath, CacheBustingValue(run.platform.system));
    const HttpResponse response =
        SendUpdateRequest(run.platform.http, "GET", url, {}, kLargestVersionFile);
    // A 200 with an empty body also yields "", so callers cannot tell it from a failure.
    if (response.status != 200 || response.body_over_limit) return {};
    return std::string(response.body.begin(), response.body.end());
  } catch (const std::exception&) {
    return {};
  }
}

}  // namespace tuvelu
