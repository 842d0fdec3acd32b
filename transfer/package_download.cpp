#include <chrono>
#include <limits>
#include <optional>
#include <string_view>

#include "transfer/request_profile.h"
#include "transfer/transfer.h"

namespace tuvelu {
namespace {

constexpr int kAttempts = 3;
constexpr std::chrono::milliseconds kRetryStep{5000};

void PauseBeforeAttempt(RunContext& run, int attempt) {
  run.platform.system.Sleep((attempt - 1) * kRetryStep);
}

void NoticeRetry(RunContext& run) {
  run.window.SetStatusText(kDownloadRetryStatus);
  run.window.PumpMessages();
}

// Decimal digits only, and the value must fit a signed 32-bit integer.
std::optional<std::int32_t> ParseContentLength(const std::string& text) {
  if (text.empty()) return std::nullopt;
  std::int64_t value = 0;
  for (const char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + (c - '0');
    if (value > std::numeric_limits<std::int32_t>::max()) return std::nullopt;
  }
  return static_cast<std::int32_t>(value);
}

std::string RangeValue(std::int64_t start, std::int64_t end) {
  return "bytes=" + std::to_string(start) + "-" + std::to_string(end);
}

// Digits only, no sign, no blanks; nullopt when empty or too large.
std::optional<std::int64_t> ParseCount(std::string_view text) {
  if (text.empty() || text.size() > 18) return std::nullopt;
  std::int64_t value = 0;
  for (const char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + (c - '0');
  }
  return value;
}

// A piece's Content-Range, "bytes FIRST-LAST/COMPLETE" with COMPLETE "*" when
// the server does not know it.
struct ContentRange {
  std::int64_t first = 0;
  std::optional<std::int64_t> complete;
};

std::optional<ContentRange> ParseContentRange(std::string_view text) {
  constexpr std::string_view kUnit = "bytes ";
  if (!text.starts_with(kUnit)) return std::nullopt;
  text.remove_prefix(kUnit.size());
  const std::size_t dash = text.find('-');
  const std::size_t slash = text.find('/');
  if (dash == std::string_view::npos || slash == std::string_view::npos || slash < dash) return std::nullopt;
  const auto first = ParseCount(text.substr(0, dash));
  const auto last = ParseCount(text.substr(dash + 1, slash - dash - 1));
  if (!first || !last || *last < *first) return std::nullopt;
  ContentRange range{*first, std::nullopt};
  const std::string_view complete = text.substr(slash + 1);
  if (complete != "*") {
    range.complete = ParseCount(complete);
    if (!range.complete || *range.complete <= *last) return std::nullopt;
  }
  return range;
}

// A piece is a 206 with at least one byte and no more than asked for. Where the server says which bytes
// it sends, they must start where the piece starts and belong to a package of
// the probed size: a server that sends other bytes, or a package replaced
// since the probe, fails the attempt rather than the package check.
bool IsPieceFrom(const HttpResponse& response, std::int64_t start, std::int64_t end,
                 std::int32_t total_size) {
  const auto length = static_cast<std::int64_t>(response.body.size());
  if (response.status != 206 || length == 0 || length > end - start + 1) return false;
  if (!response.content_range) return true;
  const std::optional<ContentRange> range = ParseContentRange(*response.content_range);
  return range && range->first == start && (!range->complete || *range->complete == total_size);
}

}  // namespace

std::int32_t ProbePackageSize(RunContext& run, const std::string& url) {
  try {
    const HttpResponse response = SendUpdateRequest(run.platform.http, "HEAD", url, "bytes=0-", 0);
    if (!response.response_arrived || response.status != 206 || !response.content_length) {
      return -1;
    }
    return ParseContentLength(*response.content_length).value_or(-1);
  } catch (const std::exception&) {
    return -1;
  }
}

bool DownloadPackage(RunContext& run) {
  const std::string url =
      ObjectUrl(run.server_base, kPackageObjectPath, CacheBustingValue(run.platform.system));
  const std::string local_path = run.app.AppPath(kPackageFileName);

  std::int32_t total_size = -1;
  for (int attempt = 1; attempt <= kAttempts; ++attempt) {
    PauseBeforeAttempt(run, attempt);
    total_size = ProbePackageSize(run, url);
    if (total_size > 0) break;
    NoticeRetry(run);
  }
  if (total_size <= 0) return false;

  run.window.SetProgressRange(total_size);
  run.app.DeleteAppFile(kPackageFileName);
  std::unique_ptr<WritableFile> package = run.platform.files.OpenWrite(local_path);

  if (run.parallel.count > 1 && run.parallel.download != nullptr) {
    const bool complete = run.parallel.download(
        run, url, *package, total_size, run.parallel.count,
        [total_size](const HttpResponse& response, std::int64_t start, std::int64_t end) {
          return IsPieceFrom(response, start, end, total_size);
        });
    package->Close();
    return complete;
  }
  std::int32_t received = 0;
  while (received < total_size) {
    const std::int64_t start = received;
    const std::int64_t end = std::min<std::int64_t>(start + kChunkSize - 1, total_size - 1);
    const std::string range = RangeValue(start, end);
    bool piece_received = false;
    for (int attempt = 1; attempt <= kAttempts && !piece_received; ++attempt) {
      PauseBeforeAttempt(run, attempt);
      // Only the request and its answer are retried. The client keeps at most
      // the bytes asked for, so a longer 206 yields exactly the piece and the
      // download goes on; a 206 without a byte would ask for the same range
      // forever and counts as a failed attempt.
      std::optional<HttpResponse> piece;
      try {
        HttpResponse response = SendUpdateRequest(run.platform.http, "GET", url, range,
                                                  static_cast<std::size_t>(end - start + 1));
        if (IsPieceFrom(response, start, end, total_size)) piece = std::move(response);
      } catch (const std::exception&) {
      }
      if (!piece) {
        NoticeRetry(run);
        continue;
      }
      // Writing and showing progress are outside the attempt: a failure there
      // must not make the same bytes be appended twice.
      package->Append(piece->body);
      received += static_cast<std::int32_t>(piece->body.size());
      run.window.SetProgressValue(received);
      run.window.RefreshProgress();
      run.window.RefreshWindow();
      piece_received = true;
      run.window.PumpMessages();
    }
    if (!piece_received) {
      package->Close();
      return false;
    }
    run.window.PumpMessages();
  }
  package->Close();
  return true;
}

}  // namespace tuvelu
