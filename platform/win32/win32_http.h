#pragma once

#include "platform/services.h"

namespace tuvelu::win32 {

// HTTP through WinHTTP: each request gets its own session, connection and
// request handle, all closed when it returns.
class WinHttpClient final : public HttpClient {
 public:
  HttpResponse Send(const RequestProfile& profile, const HttpRequest& request) override;
};

}  // namespace tuvelu::win32
