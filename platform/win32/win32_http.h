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
//
// A batch that ends (a piece failed its attempts) does not wait for the
// requests still under way: the window goes on at once. Their threads end
// within the profile's time-outs; the client waits for any still running
// only when it is destroyed, after the window is gone, since they use it.
class WinHttpBatchClient final : public WinHttpClient {
 public:
  explicit WinHttpBatchClient(MonotonicClock& clock);
  ~WinHttpBatchClient() override;
  WinHttpBatchClient(const WinHttpBatchClient&) = delete;
  WinHttpBatchClient& operator=(const WinHttpBatchClient&) = delete;
  std::unique_ptr<HttpBatch> StartBatch() override;

  struct Workers;  // the worker threads started and not yet seen to end

 private:
  std::unique_ptr<Workers> workers_;
};

}  // namespace tuvelu::win32
