/*
 * Finds the package's size with a HEAD request, then gets the bytes in one of three ways: the
 * differential download if one is set, else the parallel one if configured, else the loop here
 * that appends one range after another. One URL, with one cache-busting value, serves the probe
 * and whatever follows. Failed requests are retried up to kAttempts times and end in false, while
 * errors in writing or in the window reach the caller.
 */
#include <chrono>
#include <limits>
#include <optional>
#include <string_view>

#include "transfer/http_fields.h"
#include "transfer/request_profile.h"
#include "transfer/transfer.h"

namespace tuvelu {
namespace {

void NoticeRetry(RunContext& run) {
  run.window.SetStatusText(kDownloadRetryStatus);
  run.window.PumpMessages();
}

std::string RangeValue(std::int64_t start, std::int64_t end) {
  return "bytes=" + std::to_string(start) + "-" + std::to_string(end);
}

}  // namespace

std::int32_t ProbePackageSize(RunContext& run, const std::string& url) {
  try {
    // The open range asks for everything from byte 0, so the length in a 206 is the whole
    // package's. A plain 200 is refused, since the later GETs need ranges too.
    const HttpResponse response = SendUpdateRequest(run.platform.http, "HEAD", url, "bytes=0-", 0);
    if (!response.response_arrived || response.status != 206 || !response.content_length) {
      return -1;
    }
    return ParsePackageSize(*response.content_length).value_or(-1);
  } catch (const std::exception&) {
    // An exception becomes the same -1 as a bad answer, so the caller's loop counts it as one
    // failed attempt.
    return -1;
  }
}

bool DownloadPackage(RunContext& run) {
  const std::string url =
      ObjectUrl(run.server_base, kPackageObjectPath, CacheBustingValue(run.platform.system));

  std::int32_t total_size = -1;
  for (int attempt = 1; attempt <= kAttempts; ++attempt) {
    SleepBeforeAttempt(run, attempt);
    total_size = ProbePackageSize(run, url);
    // A size of zero is retried like a failure.
    if (total_size > 0) break;
    NoticeRetry(run);
  }
  if (total_size <= 0) return false;
  if (run.differential.download != nullptr) return run.differential.download(run, url, total_size);
  return FetchWholePackage(run, url, total_size);
}

PieceCheck PieceOfPackage(std::int64_t total_size) {
  // The size is captured by value, so the check stays valid after this function returns.
  return [total_size](const HttpResponse& response, std::int64_t start, std::int64_t end) {
    return IsPieceFrom(response.status, response.body.size(), response.content_range, start, end, total_size);
  };
}

bool FetchWholePackage(RunContext& run, const std::string& url, std::int32_t total_size) {
  const std::string local_path = run.app.AppPath(kPackageFileName);
  run.window.SetProgressRange(total_size);
  run.app.DeleteAppFile(kPackageFileName);
  std::unique_ptr<WritableFile> package = run.platform.files.OpenWrite(local_path);

  if (run.parallel.count > 1 && run.parallel.download != nullptr) {
    const bool complete =
        run.parallel.download(run, url, *package, total_size, run.parallel.count, PieceOfPackage(total_size));
    package->Close();
    return complete;
  }
  std::int32_t received = 0;
  while (received < total_size) {
    const std::int64_t start = received;
    // With chunks of 100 and a total of 250, the ranges are 0-99, 100-199 and 200-249. The 64-bit
    // sum cannot overflow near the largest package size.
    const std::int64_t end = std::min<std::int64_t>(start + kChunkSize - 1, total_size - 1);
    const std::string range = RangeValue(start, end);
    bool piece_received = false;
    for (int attempt = 1; attempt <= kAttempts && !piece_received; ++attempt) {
      SleepBeforeAttempt(run, attempt);
      // Only the request and its answer are retried. The client keeps at most
      // the bytes asked for, so a longer 206 yields exactly the piece and the
      // download goes on; a 206 without a byte would ask for the same range
      // forever and counts as a failed attempt.
      std::optional<HttpResponse> piece;
      try {
        HttpResponse response = SendUpdateRequest(run.platform.http, "GET", url, range,
                                                  static_cast<std::size_t>(end - start + 1));
        if (IsPieceFrom(response.status, response.body.size(), response.content_range, start, end,
                        total_size)) {
          piece = std::move(response);
        }
      } catch (const std::exception&) {
      }
      if (!piece) {
        NoticeRetry(run);
        continue;
      }
      // Writing and showing progress are outside the attempt: a failure there
      // must not make the same bytes be appended twice.
      package->Append(piece->body);
      // A short piece moves the start only by what came: 60 bytes for 0-99 make the next range
      // 60-159, with its attempts counted afresh. The length check keeps this sum from passing
      // total_size.
      received += static_cast<std::int32_t>(piece->body.size());
      run.window.SetProgressValue(received);
      run.window.RefreshProgress();
      run.window.RefreshWindow();
      piece_received = true;
      run.window.PumpMessages();
    }
    if (!piece_received) {
      package->Close();
      // The pieces appended so far stay in the file.
      return false;
    }
    run.window.PumpMessages();
  }
  package->Close();
  // Reached once the byte count equals total_size; the content is not verified here.
  return true;
}

}  // namespace tuvelu
