#pragma once

// HTTPS requests with libcurl over OpenSSL: one easy handle, and so one
// connection, per request; TLS 1.2 only, its sessions resumed across the
// requests of a run; the peer's certificate and host name checked against the
// system's trust store on every full handshake.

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
  // Requests side by side on one multi handle, each as Send makes it.
  std::unique_ptr<HttpBatch> StartBatch(std::size_t most_in_flight) override;

  // From now on, certificates verify against the authorities in this PEM
  // file instead of the system's store (the release check of a staging
  // server with a private authority; the updater never calls it).
  void TrustOnly(std::string ca_file) { ca_file_ = std::move(ca_file); }

 private:
  std::string ca_file_;
  // The multi handle that runs every request, one at a time. libcurl keeps
  // the trust store it builds from the system's CA bundle in it, so the
  // bundle is read once per process instead of once per connection. No
  // connection is kept between requests; the TLS sessions are, in the
  // runner's share, so that a later connection resumes an earlier session.
  struct Runner;
  MonotonicClock& clock_;
  struct Request;
  class Batch;
  std::unique_ptr<Request> Prepare(const RequestProfile& profile, const HttpRequest& request);
  std::unique_ptr<Runner> runner_;
};

}  // namespace tuvelu::posix
