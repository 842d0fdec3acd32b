#pragma once

#include <atomic>
#include <memory>

#include "platform/services.h"
#include "platform/win32/handles.h"

namespace tuvelu::win32 {

// A request handle that a second thread may close to end the request at
// once: WinHTTP's synchronous calls on a handle closed under them return.
// Exactly one of the request's own thread (when the request ends) and the
// cancelling thread closes it.
class CancellableRequest {
 public:
  CancellableRequest() = default;
  ~CancellableRequest() { Close(); }
  CancellableRequest(const CancellableRequest&) = delete;
  CancellableRequest& operator=(const CancellableRequest&) = delete;

  // The request's thread: owns `handle` from now on. When the request was
  // cancelled already, closes it at once and returns false.
  bool Hold(HINTERNET handle);
  // The request's thread, when the request ends.
  void Close();
  // Any other thread.
  void Cancel();
  bool cancelled() const { return cancelled_.load(); }

 private:
  std::atomic<HINTERNET> handle_{nullptr};
  std::atomic<bool> cancelled_{false};
};

// HTTP through WinHTTP: each request gets its own session, connection and
// request handle, all closed when it returns.
class WinHttpClient : public HttpClient {
 public:
  // The progress floor is measured on `clock`.
  explicit WinHttpClient(MonotonicClock& clock) : clock_(clock) {}
  HttpResponse Send(const RequestProfile& profile, const HttpRequest& request) override;

 protected:
  // A session with the profile's secure protocols and no more.
  static Unique<InternetHandleTraits> OpenSession(const RequestProfile& profile);
  // The request on one of `session`'s connections: a new one, or one the
  // session keeps open from an earlier request that asked to keep it; its
  // handle in `request_handle`, closed when this returns.
  HttpResponse SendOn(HINTERNET session, const RequestProfile& profile, const HttpRequest& request,
                      CancellableRequest& request_handle);

 private:
  MonotonicClock& clock_;
};

// The same client with requests side by side: a worker thread per request in
// flight. A separate class, so that a build that fetches one piece at a time
// does not link the threads in.
//
// A batch has one session of its own: a request that asks to keep its
// connection open leaves it in the session for the batch's next request, and
// the session holds at most as many connections to the server as the batch
// has requests in flight (WINHTTP_OPTION_MAX_CONNS_PER_SERVER). A connection
// that failed is closed with its request, never reused.
//
// A batch that ends (a piece failed its attempts) closes the handles of the
// requests still under way, which ends them at once, and does not wait for
// their threads: the window goes on. The client waits for any still running
// only when it is destroyed, since they use it.
class WinHttpBatchClient final : public WinHttpClient {
 public:
  explicit WinHttpBatchClient(MonotonicClock& clock);
  ~WinHttpBatchClient() override;
  WinHttpBatchClient(const WinHttpBatchClient&) = delete;
  WinHttpBatchClient& operator=(const WinHttpBatchClient&) = delete;
  std::unique_ptr<HttpBatch> StartBatch(std::size_t most_in_flight) override;
  // The request on `session`, as a worker makes it.
  HttpResponse SendInBatch(HINTERNET session, const RequestProfile& profile, const HttpRequest& request,
                           CancellableRequest& request_handle) {
    return SendOn(session, profile, request, request_handle);
  }
  using WinHttpClient::OpenSession;

  struct Workers;  // the worker threads started and not yet seen to end

 private:
  std::unique_ptr<Workers> workers_;
};

}  // namespace tuvelu::win32
