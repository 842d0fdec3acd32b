#pragma once

#include <memory>

#include "platform/services.h"

namespace tuvelu::win32 {

// HTTP through WinHTTP: each request gets its own session, connection and
// request handle, all closed when it returns.
class WinHttpClient : public HttpClient {
 public:
  // The progress floor is measured on `clock`.
  explicit WinHttpClient(MonotonicClock& clock) : clock_(clock) {}
  HttpResponse Send(const RequestProfile& profile, const HttpRequest& request) override;

 private:
  MonotonicClock& clock_;
};

// The same client with requests side by side: a worker thread per request in
// flight, each running Send. A separate class, so that a build that fetches
// one piece at a time does not link the threads in.
class WinHttpBatchClient final : public WinHttpClient {
 public:
  using WinHttpClient::WinHttpClient;
  std::unique_ptr<HttpBatch> StartBatch() override;
};

}  // namespace tuvelu::win32
