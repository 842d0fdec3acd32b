#pragma once

#include "platform/services.h"

namespace tuvelu::win32 {

// HTTP through WinHTTP: each request gets its own session, connection and
// request handle, all closed when it returns.
class WinHttpClient final : public HttpClient {
 public:
  // The progress floor is measured on `clock`.
  explicit WinHttpClient(MonotonicClock& clock) : clock_(clock) {}
  HttpResponse Send(const RequestProfile& profile, const HttpRequest& request) override;

 private:
  MonotonicClock& clock_;
};

}  // namespace tuvelu::win32
