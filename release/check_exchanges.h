#pragma once

// The requests that a check sends through the updater's own code, as the
// server answered them, and what each answer means for clients.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/error.h"
#include "platform/services.h"

namespace tuvelu::release {

// One request through the updater's code, as the server answered it. Bodies
// are not kept, only their sizes.
struct Exchange {
  std::string method;
  std::string url;
  std::string range;
  bool answered = false;
  std::int32_t status = 0;
  std::size_t body_size = 0;
  bool body_over_limit = false;
  std::optional<std::string> content_length;
  std::optional<std::string> content_range;
  std::optional<std::string> content_encoding;
  long error_code = 0;  // the client's error when there was no answer
  std::string error;
};

class RecordingHttpClient : public HttpClient {
 public:
  explicit RecordingHttpClient(HttpClient& inner) : inner_(inner) {}

  HttpResponse Send(const RequestProfile& profile, const HttpRequest& request) override {
    Exchange exchange;
    exchange.method = request.method;
    exchange.url = request.url;
    for (const HttpHeader& header : request.headers) {
      if (header.name == "Range") exchange.range = header.value;
    }
    try {
      HttpResponse response = inner_.Send(profile, request);
      exchange.answered = true;
      exchange.status = response.status;
      exchange.body_size = response.body.size();
      exchange.body_over_limit = response.body_over_limit;
      exchange.content_length = response.content_length;
      exchange.content_range = response.content_range;
      exchange.content_encoding = response.content_encoding;
      exchanges_.push_back(std::move(exchange));
      return response;
    } catch (const SystemError& error) {
      exchange.error_code = error.code();
      exchange.error = error.what();
      exchanges_.push_back(std::move(exchange));
      throw;
    } catch (const std::exception& error) {
      exchange.error = error.what();
      exchanges_.push_back(std::move(exchange));
      throw;
    }
  }

  // Pieces side by side, as a client built to fetch several at once sends
  // them: each exchange recorded as it ends.
  std::unique_ptr<HttpBatch> StartBatch(std::size_t most_in_flight) override;

  const std::vector<Exchange>& exchanges() const { return exchanges_; }

 private:
  HttpClient& inner_;
  std::vector<Exchange> exchanges_;
};

class DiscardingFile : public WritableFile {
 public:
  void Append(std::span<const std::uint8_t>) override {}
  void Close() override {}
};

// A Content-Encoding other than none or "identity".
bool HasEncoding(const std::optional<std::string>& content_encoding);

// 429 (Too Many Requests) or 503 (Service Unavailable): what a rate limit
// answers.
bool IsRateLimit(std::int32_t status);

// Warnings about the failed attempts among `attempts` (one retried request):
// what each got, and that clients ride them out as the check did when a later
// attempt `succeeded`; "rate limited" where the server said so.
std::vector<std::string> AttemptNotes(const std::vector<Exchange>& attempts, bool succeeded);

// Why no request got an answer, from the client's error (libcurl's codes on
// Linux, WinHTTP's on Windows), and what the publisher changes for it.
struct ConnectionFailure {
  std::string what;
  std::string fix;
};
ConnectionFailure DescribeConnectionFailure(const Exchange& failed, std::string_view server_base);

// What to change when a request for the object at `path` was answered
// `status` where clients need another.
std::string StatusFix(std::int32_t status, std::string_view path);

// Bytes that start as a gzip stream does (1f 8b).
bool LooksEncoded(std::string_view bytes);

// What is wrong with one answer to a ranged GET of a piece, or "". The
// verdict is the client's own (a Content-Encoding label is not looked at:
// clients keep the bytes as they come); the rest only explains it. A piece may be
// shorter than asked (the download continues where it ends), or longer
// (clients keep only the bytes asked for): `longer` is set then.
std::string PieceProblem(const Exchange& exchange, std::int64_t package_size, bool& longer);

// Where two files first differ, or nullopt when they are equal.
std::optional<std::string> FirstDifference(ReadableFile& served, ReadableFile& local);

}  // namespace tuvelu::release
