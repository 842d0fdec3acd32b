/*
 * Keeps a record of the requests a check sends and turns such records into the words of its
 * report. RecordingBatch wraps another batch: Start notes a request under its tag, WaitForOne
 * joins it with its answer and appends it to the vector the client owns, so entries stand in the
 * order in which requests ended. The functions after it hold no state: they take exchanges,
 * statuses, bytes or files and give back a verdict, a piece of advice or the first difference as
 * text.
 */
#include "release/check_exchanges.h"

#include <algorithm>
#include <limits>
#include <map>

#include "transfer/http_fields.h"
#include "vocabulary/decimal.h"

namespace tuvelu::release {
namespace {

// FirstDifference holds two buffers of this size, 128 KiB together, however large the files are.
constexpr std::size_t kCompareBlock = 64 * 1024;

// Records each exchange of a batch as it ends.
class RecordingBatch final : public HttpBatch {
 public:
  // The vector is the client's and is held by reference, so the RecordingHttpClient must outlive
  // its batches. The inner batch is owned here.
  RecordingBatch(std::vector<Exchange>& exchanges, std::unique_ptr<HttpBatch> inner)
      : exchanges_(exchanges), inner_(std::move(inner)) {}

  void Start(std::uint64_t tag, const RequestProfile& profile, HttpRequest request,
             std::chrono::milliseconds delay) override {
    Exchange exchange;
    // Copied now because the request is moved into the inner batch below, after which its fields
    // can no longer be relied on.
    exchange.method = request.method;
    exchange.url = request.url;
    for (const HttpHeader& header : request.headers) {
      if (header.name == "Range") exchange.range = header.value;
    }
    // Tags must differ among the requests in flight: a second one under the same tag would replace
    // the first one's record. The entry is stored before the inner batch starts, so that a
    // completion finds it.
    started_[tag] = std::move(exchange);
    inner_->Start(tag, profile, std::move(request), delay);
  }

  HttpCompletion WaitForOne() override {
    HttpCompletion completion = inner_->WaitForOne();
    // Taking the entry out and erasing it frees the tag for a later attempt. For an unknown tag
    // operator[] yields an empty exchange rather than an error.
    Exchange exchange = std::move(started_[completion.tag]);
    started_.erase(completion.tag);
    // A response of whatever status counts as answered. The error fields are filled in the other
    // branch alone, so status 0 goes with a request that got no response.
    if (const std::optional<HttpResponse>& response = completion.response) {
      exchange.answered = true;
      exchange.status = response->status;
      exchange.body_size = response->body.size();
      exchange.body_over_limit = response->body_over_limit;
      exchange.content_length = response->content_length;
      exchange.content_range = response->content_range;
      exchange.content_encoding = response->content_encoding;
    } else {
      exchange.error_code = completion.error_code;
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
  // Batches and Send append to the same vector, which lets a check find the requests of one step
  // by their position in it.
  return std::make_unique<RecordingBatch>(exchanges_, inner_.StartBatch(most_in_flight));
}

bool HasEncoding(const std::optional<std::string>& content_encoding) {
  return content_encoding && !content_encoding->empty() && *content_encoding != "identity";
}

bool IsRateLimit(std::int32_t status) { return status == 429 || status == 503; }

std::vector<std::string> AttemptNotes(const std::vector<Exchange>& attempts, bool succeeded) {
  std::vector<std::string> notes;
  // On success the last attempt is the good one and is left out: 503, no answer, 200 gives failed
  // = 2. The list must then hold at least one exchange, or size() - 1 would wrap around.
  const std::size_t failed = succeeded ? attempts.size() - 1 : attempts.size();
  // A request that failed for good gets no note here: the callers report it as a failed check.
  if (failed == 0 || !succeeded) return notes;
  bool limited = false;
  std::string what;
  for (std::size_t i = 0; i < failed; ++i) {
    const Exchange& attempt = attempts[i];
    // One limited attempt is enough to put the prefix on the whole note.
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

ConnectionFailure DescribeConnectionFailure(const Exchange& failed, std::string_view server_base) {
  // libcurl's codes on Linux, WinHTTP's (12000 and up) on Windows.
  const long code = failed.error_code;
  std::string text = failed.error;
  for (char& c : text) c = static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
  const std::string base(server_base);
  // Cuts off the eight characters of the scheme and keeps a port where one is given. The min keeps
  // substr from throwing on a base shorter than that.
  const std::string host = base.substr(std::min(base.size(), std::string_view("https://").size()));
  // The first match wins. An error that was no SystemError leaves the code at 0; then the
  // lower-cased text alone can place it, in the redirect or the protocol branch, and otherwise the
  // last return applies.
  if (code == 6 || code == 12007) {
    return {"the name in " + base + " does not resolve",
            "publish a DNS record for " + host + ", or build the updater with the server base "
            "of a host that has one (TUVELU_UPDATE_SERVER_BASE)"};
  }
  if (code == 7 || code == 12029) {
    return {"nothing accepts a connection at " + host + " (refused or unreachable)",
            "run the HTTPS server on the port of " + base + " (443 when none is given) and let "
            "clients reach it through every firewall on the way"};
  }
  if (code == 47 || code == 12156 || text.find("redirect") != std::string::npos) {
    return {"the redirects do not end at the object",
            "serve /tuvel-setup/update/ver.info and update.zip at their own paths, or redirect "
            "each once, over https, to where it is served; clients follow a few redirects, and "
            "none in a loop"};
  }
  if (code == 16 || code == 8 || code == 12152 || text.find("application protocol") != std::string::npos ||
      text.find("http/0.9") != std::string::npos || text.find("http2") != std::string::npos) {
    return {"the server does not speak HTTP/1.1",
            "enable HTTP/1.1 on the server (offer http/1.1 in TLS's ALPN): clients speak "
            "HTTP/1.1 only, never HTTP/2 or HTTP/3"};
  }
  if (code == 28 || code == 12002) {
    return {"the server did not answer in time",
            "make the server answer within 30 s at each phase (name, connection, TLS "
            "handshake, answer): clients give each phase 30 s"};
  }
  return {"no HTTPS connection with TLS 1.2 and a verified certificate",
          "serve HTTPS with TLS 1.2 enabled, under a certificate for the server's host name "
          "issued (with its whole chain) by an authority that clients trust; clients offer "
          "only TLS 1.2 and never accept an unverified certificate"};
}

std::string StatusFix(std::int32_t status, std::string_view path) {
  const std::string object(path);
  // Tested ahead of the rest because 503 would otherwise fall through to the branch for server
  // failures and lose the advice about limits.
  if (IsRateLimit(status)) {
    return "let every client make a request per piece of 512 KiB, back to back, without a "
           "limit";
  }
  switch (status) {
    case 400:
      return "make the server serve " + object + " whatever its query holds: clients add "
             "?avoidTheCaches=SECONDS, with a raw comma where their locale writes a decimal "
             "comma (?avoidTheCaches=3600,5), and never percent-encode it";
    case 401:
    case 407:
      return "serve " + object + " to anyone, without authentication: clients send no "
             "credentials (none in the server base, no Authorization header), and a proxy "
             "that asks for them stops them too";
    case 403:
      return "allow anonymous reads of " + object + " (on an object store, a public-read "
             "policy for /tuvel-setup/update/)";
    case 404:
    case 410:
      // The file name is what follows the last slash: /tuvel-setup/update/ver.info gives ver.info.
      // Without a slash, rfind gives npos, npos + 1 is 0 and the whole path is kept.
      return "upload " + object.substr(object.rfind('/') + 1) + " to " + object;
    default:
      break;
  }
  if (status >= 500) {
    return "the server failed with status " + std::to_string(status) + ": see its error log";
  }
  return "serve " + object + " as a plain static file";
}

bool LooksEncoded(std::string_view bytes) {
  // The casts matter where char is signed: there 0x8b is a negative char and would not equal the
  // constant.
  return bytes.size() >= 2 && static_cast<unsigned char>(bytes[0]) == 0x1f &&
         static_cast<unsigned char>(bytes[1]) == 0x8b;
}

std::string PieceProblem(const Exchange& exchange, std::int64_t package_size, bool& longer) {
  const std::string asked = "the piece " + exchange.range;
  if (!exchange.answered) return asked + " got no answer: " + exchange.error;
  constexpr std::int64_t kLargest = std::numeric_limits<std::int64_t>::max();
  // The range must begin with these six characters. For bytes=524288-1048575 the rest is
  // 524288-1048575, the dash is at 6, first is 524288 and last 1048575; a number that does not
  // parse becomes -1, which is no byte position.
  const std::string_view asked_span = std::string_view(exchange.range).substr(6);  // "bytes="
  const std::size_t dash = asked_span.find('-');
  const std::int64_t first = ParseDecimal(asked_span.substr(0, dash), kLargest).value_or(-1);
  const std::int64_t last = ParseDecimal(asked_span.substr(dash + 1), kLargest).value_or(-1);
  const std::optional<ContentRange> range =
      exchange.content_range ? ParseContentRange(*exchange.content_range) : std::nullopt;
  if (IsPieceFrom(exchange.status, exchange.body_size, exchange.content_range, first, last,
                  package_size)) {
    // Set for an accepted piece alone, so the caller must start it at false. A piece asked for up
    // to byte 1048575 and served up to 2097151 is longer.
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
    // The last block may be short: with 100000 bytes in common, the rounds compare 65536 and then
    // 34464 bytes, and the stale rest of the buffers stays out of the comparison.
    const auto count = static_cast<std::size_t>(std::min<std::uint64_t>(kCompareBlock, common - offset));
    served.ReadAt(offset, std::span(a.data(), count));
    local.ReadAt(offset, std::span(b.data(), count));
    const auto mismatch = std::mismatch(a.begin(), a.begin() + static_cast<std::ptrdiff_t>(count), b.begin());
    if (mismatch.first != a.begin() + static_cast<std::ptrdiff_t>(count)) {
      // Offsets count from 0: a mismatch at index 10 of the second block is byte 65546.
      return "they differ at byte " + std::to_string(offset + static_cast<std::uint64_t>(mismatch.first - a.begin()));
    }
  }
  // Reached when the common part is equal, so a cut-off file is told by its sizes, and two empty
  // files count as equal.
  if (served_size != local_size) {
    return "the served one has " + std::to_string(served_size) + " bytes, the local one " +
           std::to_string(local_size);
  }
  return std::nullopt;
}

}  // namespace tuvelu::release
