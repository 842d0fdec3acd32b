#pragma once

#include <memory>

#include "platform/services.h"

namespace tuvelu::win32 {

// HTTP through WinHTTP: each request gets its own session, connection and
// request handle, all closed when it returns.
class WinHttpClient final : public HttpClient {
 public:
  HttpResponse Send(const RequestProfile& profile, const HttpRequest& request) override;
  // A worker thread per request in flight, each running Send.
  std::unique_ptr<HttpBatch> StartBatch() override;
};

}  // namespace tuvelu::win32
