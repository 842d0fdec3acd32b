#include "release/check_exchanges.h"

#include <algorithm>
#include <limits>
#include <map>

#include "transfer/http_fields.h"
#include "vocabulary/decimal.h"

namespace tuvelu::release {
namespace {

constexpr std::size_t kCompareBlock = 64 * 1024;

// Records each exchange of a batch as it ends.
class RecordingBatch final : public HttpBatch {
 public:
  RecordingBatch(std::vector<Exchange>& exchanges, std::unique_ptr<HttpBatch> inner)
      : exchanges_(exchanges), inner_(std::move(inner)) {}

  void Start(std::uint64_t tag, const RequestProfile& profile, HttpRequest request,
             std::chrono::milliseconds delay) override {
    Exchange exchange;
    exchange.method = request.method;
    exchange.url = request.url;
    for (const HttpHeader& header : request.headers) {
      if (header.name == "Range") exchange.range = header.value;
    }
    started_[tag] = std::move(exchange);
    inner_->Start(tag, profile, std::move(request), delay);
  }

  HttpCompletion WaitForOne() override {
    HttpCompletion completion = inner_->WaitForOne();
    Exchange exchange = std::move(started_[completion.tag]);
    started_.erase(completion.tag);
    if (const std::optional<HttpResponse>& response = completion.response) {
      exchange.answered = true;
      exchange.status = response->status;
      exchange.body_size = response->body.size();
      exchange.body_over_limit = response->body_over_limit;
      exchange.content_length = response->content_length;
      exchange.content_range = response->content_range;
      exchange.content_encoding = response->content_encoding;
    } else {
      exchange.error = completion.error_text;
    }
    exchanges_.push_back(std::move(exchange));
    return completion;
  }

 private:
  std::vector<Exchange>& exchanges_;
  std::unique_ptr<HttpBatch> inner_;
  std::map<std::uint64_t, Exchange> started_;
};

}  // namespace

std::unique_ptr<HttpBatch> RecordingHttpClient::StartBatch(std::size_t most_in_flight) {
  return std::make_unique<RecordingBatch>(exchanges_, inner_.StartBatch(most_in_flight));
}

bool HasEncoding(const std::optional<std::string>& content_encoding) {
  return content_encoding && !content_encoding->empty() && *content_encoding != "identity";
}

bool IsRateLimit(std::int32_t status) { return status == 429 || status == 503; }

std::vector<std::string> AttemptNotes(const std::vector<Exchange>& attempts, bool succeeded) {
  std::vector<std::string> notes;
  const std::size_t failed = succeeded ? attempts.size() - 1 : attempts.size();
  if (failed == 0 || !succeeded) return notes;
  bool limited = false;
  std::string what;
  for (std::size_t i = 0; i < failed; ++i) {
    const Exchange& attempt = attempts[i];
    limited = limited || (attempt.answered && IsRateLimit(attempt.status));
    what += (what.empty() ? "" : ", ") + std::string("attempt ") + std::to_string(i + 1) + " " +
            (attempt.answered ? "was answered with status " + std::to_string(attempt.status)
                              : "got no answer: " + attempt.error);
  }
  notes.push_back(std::string(limited ? "rate limited: " : "") + what +
                  "; clients wait 5 s, then 10 s, between attempts, as this check did, and get "
                  "through");
  return notes;
}

bool LooksEncoded(std::string_view bytes) {
  return bytes.size() >= 2 && static_cast<unsigned char>(bytes[0]) == 0x1f &&
         static_cast<unsigned char>(bytes[1]) == 0x8b;
}

std::string PieceProblem(const Exchange& exchange, std::int64_t package_size, bool& longer) {
  const std::string asked = "the piece " + exchange.range;
  if (!exchange.answered) return asked + " got no answer: " + exchange.error;
  constexpr std::int64_t kLargest = std::numeric_limits<std::int64_t>::max();
  const std::string_view asked_span = std::string_view(exchange.range).substr(6);  // "bytes="
  const std::size_t dash = asked_span.find('-');
  const std::int64_t first = ParseDecimal(asked_span.substr(0, dash), kLargest).value_or(-1);
  const std::int64_t last = ParseDecimal(asked_span.substr(dash + 1), kLargest).value_or(-1);
  const std::optional<ContentRange> range =
      exchange.content_range ? ParseContentRange(*exchange.content_range) : std::nullopt;
  if (IsPieceFrom(exchange.status, exchange.body_size, exchange.content_range, first, last,
                  package_size)) {
    longer = range && range->last > last;
    return {};
  }
  if (exchange.status != 206) {
    return asked + " was answered with status " + std::to_string(exchange.status) +
           " instead of 206 (Partial Content)";
  }
  if (exchange.body_size == 0) return asked + " was answered with no byte";
  return asked + " came with Content-Range: " + *exchange.content_range + " (expected bytes " +
         std::to_string(first) + "-" + std::to_string(last) + "/" + std::to_string(package_size) +
         ")";
}

std::optional<std::string> FirstDifference(ReadableFile& served, ReadableFile& local) {
  const std::uint64_t served_size = served.Size();
  const std::uint64_t local_size = local.Size();
  std::vector<std::uint8_t> a(kCompareBlock), b(kCompareBlock);
  const std::uint64_t common = std::min(served_size, local_size);
  for (std::uint64_t offset = 0; offset < common; offset += kCompareBlock) {
    const auto count = static_cast<std::size_t>(std::min<std::uint64_t>(kCompareBlock, common - offset));
    served.ReadAt(offset, std::span(a.data(), count));
    local.ReadAt(offset, std::span(b.data(), count));
    const auto mismatch = std::mismatch(a.begin(), a.begin() + static_cast<std::ptrdiff_t>(count), b.begin());
    if (mismatch.first != a.begin() + static_cast<std::ptrdiff_t>(count)) {
      return "they differ at byte " + std::to_string(offset + static_cast<std::uint64_t>(mismatch.first - a.begin()));
    }
  }
  if (served_size != local_size) {
    return "the served one has " + std::to_string(served_size) + " bytes, the local one " +
           std::to_string(local_size);
  }
  return std::nullopt;
}

}  // namespace tuvelu::release
