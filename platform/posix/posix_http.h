#pragma once

// HTTPS requests with libcurl over OpenSSL: one easy handle, and so one
// connection, per request; TLS 1.2 only; the peer's certificate and host name
// checked against the system's trust store.

#include "platform/services.h"

namespace tuvelu::posix {

class CurlHttpClient : public HttpClient {
 public:
  CurlHttpClient();  // initialises libcurl for the process
  ~CurlHttpClient() override;
  CurlHttpClient(const CurlHttpClient&) = delete;
  CurlHttpClient& operator=(const CurlHttpClient&) = delete;

  HttpResponse Send(const RequestProfile& profile, const HttpRequest& request) override;
};

}  // namespace tuvelu::posix
