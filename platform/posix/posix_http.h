#pragma once

// HTTPS requests with libcurl over OpenSSL: one easy handle, and so one
// connection, per request; TLS 1.2 only; the peer's certificate and host name
// checked against the system's trust store.

#include <memory>
#include <string>

#include "platform/services.h"

namespace tuvelu::posix {

class CurlHttpClient : public HttpClient {
 public:
  // Initialises libcurl for the process; the progress floor is measured on
  // `clock`.
  explicit CurlHttpClient(MonotonicClock& clock);
  ~CurlHttpClient() override;
  CurlHttpClient(const CurlHttpClient&) = delete;
  CurlHttpClient& operator=(const CurlHttpClient&) = delete;

  HttpResponse Send(const RequestProfile& profile, const HttpRequest& request) override;

  // From now on, certificates verify against the authorities in this PEM
  // file instead of the system's store (the release check of a staging
  // server with a private authority; the updater never calls it).
  void TrustOnly(std::string ca_file) { ca_file_ = std::move(ca_file); }

 private:
  std::string ca_file_;
  // The multi handle that runs every request, one at a time. libcurl keeps
  // the trust store it builds from the system's CA bundle in it, so the
  // bundle is read once per process instead of once per connection; no
  // connection and no TLS session is kept between requests.
  struct Runner;
  MonotonicClock& clock_;
  std::unique_ptr<Runner> runner_;
};

}  // namespace tuvelu::posix
