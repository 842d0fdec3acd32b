// Requests side by side for the Windows client: one worker thread per request
// in flight, each running the same synchronous WinHTTP request as Send, on
// the batch's one session, so that a piece that asks to keep its connection
// takes one the session keeps open. The threads run only for a batch (the
// download of a publisher that opts in); the window thread waits for their
// answers one at a time, and never while holding anything a worker needs.
//
// Threads rather than WinHTTP's asynchronous mode: the asynchronous mode
// would need a second, callback-driven copy of the request code (a state
// machine per request); threads reuse Send as it is, add a few hundred bytes
// to the executable, and leave the window exactly as responsive as one
// request at a time does.

#include <algorithm>
#include <atomic>
#include <memory>
#include <new>
#include <vector>

#include "platform/win32/handles.h"
#include "platform/win32/win32_error.h"
#include "platform/win32/win32_http.h"

namespace tuvelu::win32 {

// Touched by the window thread only: Start adds, and drops those that ended.
struct WinHttpBatchClient::Workers {
  std::vector<Unique<KernelHandleTraits>> threads;

  void Add(Unique<KernelHandleTraits> thread) {
    std::erase_if(threads, [](const Unique<KernelHandleTraits>& t) {
      return WaitForSingleObject(t.get(), 0) == WAIT_OBJECT_0;
    });
    threads.push_back(std::move(thread));
  }
};

namespace {

// The reserve of each worker's stack; Send needs far less.
constexpr SIZE_T kWorkerStack = 256 * 1024;

// What the batch and its workers share. Each worker holds it as long as it
// runs, so a batch that ends while requests are still under way does not
// wait for them: their threads finish on their own and the last owner frees
// it, closing the session and the connections it kept.
struct Signals {
  Signals()
      : ended(CreateEventW(nullptr, FALSE, FALSE, nullptr)), cancel(CreateEventW(nullptr, TRUE, FALSE, nullptr)) {
    if (!ended || !cancel) throw LastError("CreateEventW");
  }
  Unique<KernelHandleTraits> ended;   // auto-reset: set after each request, whatever its end
  Unique<KernelHandleTraits> cancel;  // manual-reset: set when the batch ends
  Unique<InternetHandleTraits> session;  // set before the first worker starts, then only read
};

// One request and, once `finished` is set, its outcome. The worker writes the
// outcome before it sets `finished` (release) and touches nothing after; the
// window thread reads it only after it has seen `finished` (acquire). No lock.
struct Job {
  std::shared_ptr<Signals> signals;
  WinHttpBatchClient* client = nullptr;
  RequestProfile profile;
  HttpRequest request;
  DWORD delay_ms = 0;
  CancellableRequest request_handle;  // closed by the batch to end the request at once
  HttpCompletion completion;
  std::atomic<bool> finished{false};
};

// The session opens no more connections to a server than the batch has
// requests in flight; a request beyond them would wait for one to be free.
void SetMostConnections(HINTERNET session, DWORD most) {
  if (!WinHttpSetOption(session, WINHTTP_OPTION_MAX_CONNS_PER_SERVER, &most, sizeof most)) {
    throw LastError("WinHttpSetOption(WINHTTP_OPTION_MAX_CONNS_PER_SERVER)");
  }
}

class ThreadBatch final : public HttpBatch {
 public:
  ThreadBatch(WinHttpBatchClient& client, WinHttpBatchClient::Workers& workers, std::size_t most_in_flight)
      : client_(client),
        workers_(workers),
        signals_(std::make_shared<Signals>()),
        most_connections_(static_cast<DWORD>(std::clamp<std::size_t>(most_in_flight, 1, 1000))) {}

  // Requests still waiting out their delay start no more; those under way
  // are ended by closing their request handles, which returns their
  // workers' calls at once. Nothing waits for the threads, and nothing of
  // theirs is read.
  ~ThreadBatch() override {
    SetEvent(signals_->cancel.get());
    for (const std::shared_ptr<Job>& job : jobs_) job->request_handle.Cancel();
  }

  void Start(std::uint64_t tag, const RequestProfile& profile, HttpRequest request,
             std::chrono::milliseconds delay) override {
    auto job = std::make_shared<Job>();
    job->signals = signals_;
    job->client = &client_;
    job->completion.tag = tag;
    job->profile = profile;
    job->request = std::move(request);
    job->delay_ms = static_cast<DWORD>(std::max<long long>(delay.count(), 0));
    if (!signals_->session) {
      // The batch's requests share one profile's protocols: the first's.
      signals_->session = WinHttpBatchClient::OpenSession(profile);
      SetMostConnections(signals_->session.get(), most_connections_);
    }
    // The thread's own reference, which it releases when it ends.
    auto owned = std::make_unique<std::shared_ptr<Job>>(job);
    Unique<KernelHandleTraits> thread(CreateThread(nullptr, kWorkerStack, &ThreadBatch::Work, owned.get(),
                                                   STACK_SIZE_PARAM_IS_A_RESERVATION, nullptr));
    if (!thread) throw LastError("CreateThread");
    owned.release();
    jobs_.push_back(std::move(job));
    workers_.Add(std::move(thread));
  }

  HttpCompletion WaitForOne() override {
    if (jobs_.empty()) throw SystemError(ERROR_INVALID_FUNCTION, "no request in flight");
    for (;;) {
      for (auto it = jobs_.begin(); it != jobs_.end(); ++it) {
        if (!(*it)->finished.load(std::memory_order_acquire)) continue;
        HttpCompletion completion = std::move((*it)->completion);
        jobs_.erase(it);
        return completion;
      }
      if (WaitForSingleObject(signals_->ended.get(), INFINITE) == WAIT_FAILED) {
        throw LastError("WaitForSingleObject");
      }
    }
  }

 private:
  // Every way out of a worker that began its request marks the request
  // finished and signals it, so that the window thread never waits for a
  // request that has ended.
  static DWORD WINAPI Work(void* parameter) {
    const std::unique_ptr<std::shared_ptr<Job>> owned(static_cast<std::shared_ptr<Job>*>(parameter));
    Job& job = **owned;
    const std::shared_ptr<Signals> signals = job.signals;
    const bool cancelled =
        job.delay_ms > 0 && WaitForSingleObject(signals->cancel.get(), job.delay_ms) == WAIT_OBJECT_0;
    if (!cancelled) Answer(job);
    job.finished.store(true, std::memory_order_release);
    SetEvent(signals->ended.get());
    return 0;
  }

  static void Answer(Job& job) noexcept {
    try {
      job.completion.response =
          job.client->SendInBatch(job.signals->session.get(), job.profile, job.request, job.request_handle);
    } catch (const SystemError& error) {
      job.completion.error_code = error.code();
      try {
        job.completion.error_text = error.what();
      } catch (...) {  // std::bad_alloc: the code alone
      }
    } catch (...) {  // std::bad_alloc
      job.completion.error_code = ERROR_NOT_ENOUGH_MEMORY;
    }
  }

  WinHttpBatchClient& client_;
  WinHttpBatchClient::Workers& workers_;
  std::shared_ptr<Signals> signals_;
  DWORD most_connections_;
  std::vector<std::shared_ptr<Job>> jobs_;  // started and not yet reported; the window thread's only
};

}  // namespace

WinHttpBatchClient::WinHttpBatchClient(MonotonicClock& clock)
    : WinHttpClient(clock), workers_(std::make_unique<Workers>()) {}

// Requests abandoned by their batch may still be ending here, and they use
// this client: wait for them (their handles are closed, so not for long).
WinHttpBatchClient::~WinHttpBatchClient() {
  for (const Unique<KernelHandleTraits>& thread : workers_->threads) {
    WaitForSingleObject(thread.get(), INFINITE);
  }
}

std::unique_ptr<HttpBatch> WinHttpBatchClient::StartBatch(std::size_t most_in_flight) {
  return std::make_unique<ThreadBatch>(*this, *workers_, most_in_flight);
}

}  // namespace tuvelu::win32
