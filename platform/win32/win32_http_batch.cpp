// Requests side by side for the Windows client: one worker thread per request
// in flight, each running the same synchronous WinHTTP request as Send, so
// that every request keeps its own session, connection and time-outs. The
// threads exist only while a batch does (the download of a publisher that
// opts in); the window thread waits for their answers one at a time.
//
// Threads rather than WinHTTP's asynchronous mode: the asynchronous mode
// would need a second, callback-driven copy of the request code (a state
// machine per request); threads reuse Send as it is, add a few hundred bytes
// to the executable, and leave the window exactly as responsive as one
// request at a time does.

#include <deque>
#include <memory>
#include <new>
#include <vector>

#include "platform/win32/handles.h"
#include "platform/win32/win32_error.h"
#include "platform/win32/win32_http.h"

namespace tuvelu::win32 {
namespace {

// The reserve of each worker's stack; Send needs far less.
constexpr SIZE_T kWorkerStack = 256 * 1024;

class CriticalSection {
 public:
  CriticalSection() { InitializeCriticalSection(&section_); }
  ~CriticalSection() { DeleteCriticalSection(&section_); }
  CriticalSection(const CriticalSection&) = delete;
  CriticalSection& operator=(const CriticalSection&) = delete;
  void Enter() { EnterCriticalSection(&section_); }
  void Leave() { LeaveCriticalSection(&section_); }

 private:
  CRITICAL_SECTION section_;
};

class Lock {
 public:
  explicit Lock(CriticalSection& section) : section_(section) { section_.Enter(); }
  ~Lock() { section_.Leave(); }
  Lock(const Lock&) = delete;
  Lock& operator=(const Lock&) = delete;

 private:
  CriticalSection& section_;
};

class ThreadBatch;

// What one worker thread needs; owned by the batch, which outlives the thread.
struct Job {
  ThreadBatch* batch = nullptr;
  std::uint64_t tag = 0;
  RequestProfile profile;
  HttpRequest request;
  DWORD delay_ms = 0;
  Unique<KernelHandleTraits> thread;
};

class ThreadBatch final : public HttpBatch {
 public:
  explicit ThreadBatch(WinHttpBatchClient& client)
      : client_(client),
        ended_(CreateEventW(nullptr, FALSE, FALSE, nullptr)),
        cancel_(CreateEventW(nullptr, TRUE, FALSE, nullptr)) {
    if (!ended_ || !cancel_) throw LastError("CreateEventW");
  }

  // Requests still waiting out their delay start no more; those under way
  // run to their end, bounded by the profile's time-outs.
  ~ThreadBatch() override {
    SetEvent(cancel_.get());
    for (const std::unique_ptr<Job>& job : jobs_) {
      if (job->thread) WaitForSingleObject(job->thread.get(), INFINITE);
    }
  }

  void Start(std::uint64_t tag, const RequestProfile& profile, HttpRequest request,
             std::chrono::milliseconds delay) override {
    auto job = std::make_unique<Job>();
    job->batch = this;
    job->tag = tag;
    job->profile = profile;
    job->request = std::move(request);
    job->delay_ms = static_cast<DWORD>(std::max<long long>(delay.count(), 0));
    jobs_.push_back(std::move(job));
    Job* started = jobs_.back().get();
    started->thread.Reset(CreateThread(nullptr, kWorkerStack, &ThreadBatch::Work, started,
                                       STACK_SIZE_PARAM_IS_A_RESERVATION, nullptr));
    if (!started->thread) {
      const SystemError error = LastError("CreateThread");
      jobs_.pop_back();
      throw error;
    }
    ++in_flight_;
  }

  HttpCompletion WaitForOne() override {
    if (in_flight_ == 0) throw SystemError(ERROR_INVALID_FUNCTION, "no request in flight");
    for (;;) {
      {
        Lock lock(section_);
        if (!ended_jobs_.empty()) {
          HttpCompletion completion = std::move(ended_jobs_.front());
          ended_jobs_.pop_front();
          --in_flight_;
          Reap(completion.tag);
          return completion;
        }
      }
      if (WaitForSingleObject(ended_.get(), INFINITE) == WAIT_FAILED) throw LastError("WaitForSingleObject");
    }
  }

 private:
  static DWORD WINAPI Work(void* parameter) {
    Job& job = *static_cast<Job*>(parameter);
    ThreadBatch& batch = *job.batch;
    HttpCompletion completion;
    completion.tag = job.tag;
    if (job.delay_ms > 0 && WaitForSingleObject(batch.cancel_.get(), job.delay_ms) == WAIT_OBJECT_0) {
      return 0;  // the batch is ending
    }
    try {
      completion.response = batch.client_.Send(job.profile, job.request);
    } catch (const SystemError& error) {
      completion.error_code = error.code();
      completion.error_text = error.what();
    } catch (...) {  // std::bad_alloc
      completion.error_code = ERROR_NOT_ENOUGH_MEMORY;
      completion.error_text = "out of memory for the response";
    }
    try {
      Lock lock(batch.section_);
      batch.ended_jobs_.push_back(std::move(completion));
    } catch (...) {
      return 1;  // the answer is lost; nothing more can be done on this thread
    }
    SetEvent(batch.ended_.get());
    return 0;
  }

  // The thread of a reported request has ended or is about to: wait for it
  // and drop its job.
  void Reap(std::uint64_t tag) {
    for (auto it = jobs_.begin(); it != jobs_.end(); ++it) {
      if ((*it)->tag != tag) continue;
      WaitForSingleObject((*it)->thread.get(), INFINITE);
      jobs_.erase(it);
      return;
    }
  }

  WinHttpBatchClient& client_;
  Unique<KernelHandleTraits> ended_;   // auto-reset: set after each answer
  Unique<KernelHandleTraits> cancel_;  // manual-reset: set when the batch ends
  CriticalSection section_;
  std::vector<std::unique_ptr<Job>> jobs_;      // the window thread's only
  std::deque<HttpCompletion> ended_jobs_;       // under section_
  std::size_t in_flight_ = 0;
};

}  // namespace

std::unique_ptr<HttpBatch> WinHttpBatchClient::StartBatch() { return std::make_unique<ThreadBatch>(*this); }

}  // namespace tuvelu::win32
