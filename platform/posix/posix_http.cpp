#include "platform/posix/posix_http.h"

#include <curl/curl.h>

#include <algorithm>
#include <cctype>
#include <charconv>
#include <chrono>
#include <limits>
#include <map>
#include <optional>
#include <utility>
#include <vector>
#include <memory>

#include "platform/progress_floor.h"

namespace tuvelu::posix {
namespace {

// A body is reserved up front from its Content-Length and the request's limit,
// up to this much; a larger one grows as it arrives.
constexpr std::size_t kLargestReservation = 8 << 20;
constexpr long kMostRedirects = 10;
constexpr std::size_t kNoLimit = std::numeric_limits<std::size_t>::max();

struct EasyHandleDeleter {
  void operator()(CURL* handle) const { curl_easy_cleanup(handle); }
};
using EasyHandle = std::unique_ptr<CURL, EasyHandleDeleter>;

struct HeaderListDeleter {
  void operator()(curl_slist* list) const { curl_slist_free_all(list); }
};
using HeaderList = std::unique_ptr<curl_slist, HeaderListDeleter>;

// Why a callback ended the transfer, so that Send can tell a body cut at the
// request's limit (a response) from a failure (an error).
enum class Stop { kNone, kBodyLimit, kProgressFloor, kConnectionPhase, kOutOfMemory };

// What the callbacks gather while one request runs. The callbacks never let
// an exception out (they are noexcept, and Options::SetCallback takes nothing
// else): one that unwound through libcurl would leave its handles broken.
struct Transfer {
  Transfer(CURL* easy, const RequestProfile& profile, std::size_t limit, MonotonicClock& monotonic_clock)
      : handle(easy),
        clock(monotonic_clock),
        body_limit(limit),
        resolve_timeout(profile.resolve_timeout),
        connect_timeout(profile.connect_timeout),
        handshake_timeout(std::max(profile.send_timeout, profile.receive_timeout)),
        floor(profile.progress_floor_bytes, profile.progress_floor_span, clock.Elapsed()) {}

  CURL* handle;
  MonotonicClock& clock;
  HttpResponse response;
  std::size_t body_limit;
  std::chrono::milliseconds resolve_timeout;
  std::chrono::milliseconds connect_timeout;
  std::chrono::milliseconds handshake_timeout;
  ProgressFloor floor;
  bool body_started = false;
  Stop stop = Stop::kNone;
  std::string phase;  // the connection phase that ran out of time
  // When the TCP connection was made and the TLS handshake began, on
  // `clock`; unset for a connection reused from an earlier request.
  std::optional<std::chrono::milliseconds> handshake_began;
};

bool EqualsIgnoringCase(std::string_view a, std::string_view b) {
  return a.size() == b.size() &&
         std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
         });
}

std::string_view Trim(std::string_view text) {
  const char* blanks = " \t\r\n";
  std::size_t first = text.find_first_not_of(blanks);
  if (first == std::string_view::npos) return {};
  std::size_t last = text.find_last_not_of(blanks);
  return text.substr(first, last - first + 1);
}

// Called once per header line of every response, redirects included; only
// the last response's headers are kept.
size_t OnHeaderLine(char* data, size_t size, size_t count, void* user) noexcept {
  auto& transfer = *static_cast<Transfer*>(user);
  const std::string_view line(data, size * count);
  HttpResponse& response = transfer.response;
  try {
    if (line.starts_with("HTTP/")) {
      response.content_length.reset();
      response.content_range.reset();
      response.content_encoding.reset();
      return line.size();
    }
    std::size_t colon = line.find(':');
    if (colon == std::string_view::npos) return line.size();
    const std::string_view name = Trim(line.substr(0, colon));
    for (auto [header, field] : {std::pair{"Content-Length", &response.content_length},
                                 std::pair{"Content-Range", &response.content_range},
                                 std::pair{"Content-Encoding", &response.content_encoding}}) {
      if (EqualsIgnoringCase(name, header) && !*field) *field = std::string(Trim(line.substr(colon + 1)));
    }
    return line.size();
  } catch (...) {  // std::bad_alloc
    transfer.stop = Stop::kOutOfMemory;
    return 0;
  }
}

// Keeps at most the request's body limit. When more arrives, the transfer
// ends here: a count short of what libcurl passed makes it stop reading and
// close the connection.
size_t OnBodyData(char* data, size_t size, size_t count, void* user) noexcept {
  auto& transfer = *static_cast<Transfer*>(user);
  std::vector<std::uint8_t>& body = transfer.response.body;
  const std::size_t length = size * count;
  try {
    if (!transfer.body_started) {
      transfer.body_started = true;
      transfer.floor.Restart(transfer.clock.Elapsed());
      // The declared length, else the limit where there is one, so that the
      // body never grows past the limit by reallocation.
      std::uint64_t expected = transfer.body_limit == kNoLimit ? 0 : transfer.body_limit;
      if (const auto& text = transfer.response.content_length) {
        std::uint64_t declared = 0;
        const char* end = text->data() + text->size();
        if (std::from_chars(text->data(), end, declared).ptr == end) expected = declared;
      }
      expected = std::min<std::uint64_t>({expected, transfer.body_limit, kLargestReservation});
      body.reserve(static_cast<std::size_t>(expected));
    }
    const std::size_t room = transfer.body_limit - body.size();
    const auto* bytes = reinterpret_cast<const std::uint8_t*>(data);
    body.insert(body.end(), bytes, bytes + std::min(length, room));
    if (length > room) {
      transfer.response.body_over_limit = true;
      transfer.stop = Stop::kBodyLimit;
      return 0;
    }
  } catch (...) {  // std::bad_alloc
    transfer.stop = Stop::kOutOfMemory;
    return 0;
  }
  transfer.floor.Received(length);
  if (!transfer.floor.Holds(transfer.clock.Elapsed())) {
    transfer.stop = Stop::kProgressFloor;
    return 0;
  }
  return length;
}

// Called by libcurl about once a second and whenever data moves, also while
// nothing arrives. The floor holds from the body's first byte on; what comes
// before it is timed by the profile's phases.
// The microseconds from the request's start to the end of a phase, 0 while it
// has not ended.
curl_off_t PhaseEnd(CURL* handle, CURLINFO info) noexcept {
  curl_off_t time = 0;
  return curl_easy_getinfo(handle, info, &time) == CURLE_OK ? time : 0;
}

// The connection's phases, each timed by its own budget from the end of the
// one before: name resolution, the TCP connection (every address tried,
// both families, within the one budget), then the TLS handshake, which sends
// and receives and so gets the longer of those budgets. False once the phase
// under way has run out; `phase` names it.
//
// The handshake's start is taken from OnHandshakeStart, not from libcurl's
// connect time: libcurl reports that only once the handshake has ended too,
// which would time the handshake within the TCP connection's budget.
bool ConnectionPhaseHolds(Transfer& transfer) noexcept {
  using std::chrono::microseconds;
  const curl_off_t now = PhaseEnd(transfer.handle, CURLINFO_TOTAL_TIME_T);
  const curl_off_t resolved = PhaseEnd(transfer.handle, CURLINFO_NAMELOOKUP_TIME_T);
  const curl_off_t connected = PhaseEnd(transfer.handle, CURLINFO_CONNECT_TIME_T);
  const curl_off_t secured = PhaseEnd(transfer.handle, CURLINFO_APPCONNECT_TIME_T);
  const auto over = [now](curl_off_t since, std::chrono::milliseconds budget) {
    return microseconds(now - since) >= budget;
  };
  if (resolved == 0) {
    if (!over(0, transfer.resolve_timeout)) return true;
    transfer.phase = "name resolution";
  } else if (!transfer.handshake_began && connected == 0) {
    if (!over(resolved, transfer.connect_timeout)) return true;
    transfer.phase = "connection";
  } else if (transfer.handshake_began && secured == 0) {
    if (transfer.clock.Elapsed() - *transfer.handshake_began < transfer.handshake_timeout) return true;
    transfer.phase = "TLS handshake";
  } else {
    return true;
  }
  return false;
}

// Called by libcurl when the TCP connection is made, just before the TLS
// handshake's first message goes out.
CURLcode OnHandshakeStart(CURL*, void*, void* user) noexcept {
  auto& transfer = *static_cast<Transfer*>(user);
  transfer.handshake_began = transfer.clock.Elapsed();
  return CURLE_OK;
}

int OnProgress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) noexcept {
  auto& transfer = *static_cast<Transfer*>(user);
  if (!transfer.body_started) {
    if (ConnectionPhaseHolds(transfer)) return 0;
    transfer.stop = Stop::kConnectionPhase;
    return 1;
  }
  if (transfer.floor.Holds(transfer.clock.Elapsed())) return 0;
  transfer.stop = Stop::kProgressFloor;
  return 1;
}

class Options {
 public:
  explicit Options(CURL* handle) : handle_(handle) {}

  template <typename Value>
  void Set(CURLoption option, Value value) {
    CURLcode code = curl_easy_setopt(handle_, option, value);
    if (code != CURLE_OK) throw SystemError(code, std::string("curl option: ") + curl_easy_strerror(code));
  }

  // Only noexcept functions convert to this parameter's type, so a callback
  // that could throw into libcurl does not compile.
  template <typename Result, typename... Arguments>
  void SetCallback(CURLoption option, Result (*callback)(Arguments...) noexcept) {
    Set(option, callback);
  }

 private:
  CURL* handle_;
};

HeaderList BuildHeaders(const HttpRequest& request) {
  HeaderList list;
  bool has_connection = false;
  auto add = [&list](const std::string& line) {
    curl_slist* grown = curl_slist_append(list.get(), line.c_str());
    if (grown == nullptr) throw SystemError(CURLE_OUT_OF_MEMORY, "curl: out of memory for headers");
    list.release();
    list.reset(grown);
  };
  for (const HttpHeader& header : request.headers) {
    has_connection = has_connection || EqualsIgnoringCase(header.name, "Connection");
    // "Name;" is libcurl's way to send a header with an empty value.
    add(header.value.empty() ? header.name + ";" : header.name + ": " + header.value);
  }
  if (!has_connection) add("Connection: close");
  return list;
}

[[noreturn]] void ThrowMultiError(CURLMcode code) {
  throw SystemError(code, std::string("curl: ") + curl_multi_strerror(code));
}

}  // namespace

struct CurlHttpClient::Runner {
  Runner() : multi(curl_multi_init()), share(curl_share_init()) {
    if (multi == nullptr || share == nullptr) {
      Release();
      throw SystemError(CURLE_FAILED_INIT, "curl: cannot create a multi or share handle");
    }
    // One thread uses the share, so it needs no lock functions.
    CURLSHcode code = curl_share_setopt(share, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION);
    if (code != CURLSHE_OK) {
      Release();
      throw SystemError(code, std::string("curl: ") + curl_share_strerror(code));
    }
  }
  Runner(const Runner&) = delete;
  Runner& operator=(const Runner&) = delete;
  ~Runner() { Release(); }

  // The share outlives every easy handle that names it: Send's handle is
  // cleaned up before Send returns.
  void Release() noexcept {
    if (multi != nullptr) curl_multi_cleanup(multi);
    if (share != nullptr) curl_share_cleanup(share);
  }

  // Runs one transfer to its end and returns its result.
  CURLcode Perform(CURL* handle) {
    CURLMcode added = curl_multi_add_handle(multi, handle);
    if (added != CURLM_OK) ThrowMultiError(added);
    struct Removal {
      CURLM* multi;
      CURL* handle;
      ~Removal() { curl_multi_remove_handle(multi, handle); }
    } removal{multi, handle};

    int running = 1;
    while (running != 0) {
      CURLMcode step = curl_multi_perform(multi, &running);
      // The wait ends early for socket activity and for libcurl's own timers.
      if (step == CURLM_OK && running != 0) step = curl_multi_poll(multi, nullptr, 0, 1000, nullptr);
      if (step != CURLM_OK) ThrowMultiError(step);
    }
    CURLcode result = CURLE_OK;
    int queued = 0;
    while (CURLMsg* message = curl_multi_info_read(multi, &queued)) {
      if (message->msg == CURLMSG_DONE && message->easy_handle == handle) result = message->data.result;
    }
    return result;
  }

  CURLM* multi;
  CURLSH* share;  // the run's TLS session cache
};

CurlHttpClient::CurlHttpClient(MonotonicClock& clock) : clock_(clock) {
  CURLcode code = curl_global_init(CURL_GLOBAL_DEFAULT);
  if (code != CURLE_OK) throw SystemError(code, std::string("curl: ") + curl_easy_strerror(code));
  try {
    runner_ = std::make_unique<Runner>();
  } catch (...) {
    curl_global_cleanup();
    throw;
  }
}

CurlHttpClient::~CurlHttpClient() {
  runner_.reset();
  curl_global_cleanup();
}

// One request's easy handle with everything its callbacks and options point
// at, so that it can run on its own (Send) or beside others (a batch).
struct CurlHttpClient::Request {
  Request(const RequestProfile& request_profile, const HttpRequest& http_request, MonotonicClock& clock)
      : handle(curl_easy_init()),
        profile(request_profile),
        url(http_request.url),
        transfer(handle.get(), request_profile, http_request.body_limit, clock) {
    if (!handle) throw SystemError(CURLE_FAILED_INIT, "curl: cannot create a request handle");
    headers = BuildHeaders(http_request);
  }
  Request(const Request&) = delete;
  Request& operator=(const Request&) = delete;

  // The response, or the error the request ended with.
  HttpResponse Finish(CURLcode code);

  EasyHandle handle;
  RequestProfile profile;
  std::string url;
  Transfer transfer;
  HeaderList headers;
  char error_text[CURL_ERROR_SIZE] = {};
};

std::unique_ptr<CurlHttpClient::Request> CurlHttpClient::Prepare(const RequestProfile& profile,
                                                                 const HttpRequest& request) {
  auto prepared = std::make_unique<Request>(profile, request, clock_);
  CURL* handle = prepared->handle.get();
  Options options(handle);
  Transfer& transfer = prepared->transfer;
  char* error_text = prepared->error_text;
  const HeaderList& headers = prepared->headers;

  options.Set(CURLOPT_ERRORBUFFER, error_text);
  options.Set(CURLOPT_NOSIGNAL, 1L);
  options.Set(CURLOPT_URL, prepared->url.c_str());
  options.Set(CURLOPT_PATH_AS_IS, 1L);  // the path goes out as given, "/../" included
  if (request.method == "HEAD") {
    options.Set(CURLOPT_NOBODY, 1L);
  } else if (request.method == "GET") {
    options.Set(CURLOPT_HTTPGET, 1L);
  } else {
    throw SystemError(CURLE_UNSUPPORTED_PROTOCOL, "curl: method not supported: " + request.method);
  }

  // The profile's four phases. libcurl times the whole connection (name
  // resolution, TCP connection and TLS handshake) as one phase; OnProgress
  // times each of them by its own budget (ConnectionPhaseHolds), and
  // libcurl's limit, their sum, only backs that up (a redirect's further
  // connection is timed by it alone). Sending and receiving become a stall limit: the
  // request fails when less than 1 byte a second moves for the longer of the
  // send and receive budgets, whether the server is reading the request,
  // preparing its answer or sending the body. There is no limit on the whole
  // request, as in the profile; but once the body has begun, the profile's
  // progress floor (OnProgress) ends one that trickles.
  options.Set(CURLOPT_CONNECTTIMEOUT_MS,
              static_cast<long>((profile.resolve_timeout + profile.connect_timeout +
                                 std::max(profile.send_timeout, profile.receive_timeout))
                                    .count()));
  options.Set(CURLOPT_LOW_SPEED_LIMIT, 1L);
  options.Set(CURLOPT_LOW_SPEED_TIME,
              static_cast<long>((std::max(profile.send_timeout, profile.receive_timeout).count() + 999) / 1000));

  // TLS 1.2 and nothing else; certificate and host name always checked against
  // the system's store (libcurl's built-in CA bundle path).
  options.Set(CURLOPT_SSLVERSION,
              static_cast<long>(CURL_SSLVERSION_TLSv1_2) | static_cast<long>(CURL_SSLVERSION_MAX_TLSv1_2));
  options.Set(CURLOPT_SSL_VERIFYPEER, 1L);
  options.Set(CURLOPT_SSL_VERIFYHOST, 2L);
  // Every request is a new connection, but the TLS sessions of the run are
  // kept in one cache: a later connection to the server resumes the session
  // of an earlier one (an abbreviated handshake, one round trip fewer), where
  // the server allows it, and makes a full handshake where it does not.
  options.Set(CURLOPT_SHARE, runner_->share);
  // Where libcurl knows the system's CA bundle, the store is built from the
  // bundle alone, without the hashed directory beside it (which holds the
  // same certificates where update-ca-certificates keeps both): libcurl
  // keeps only a store built from a bundle for the next connection, and
  // building one costs tens of milliseconds, more than the rest of a
  // connection on a fast network.
  char* bundle = nullptr;
  if (!ca_file_.empty()) {
    options.Set(CURLOPT_CAINFO, ca_file_.c_str());
    options.Set(CURLOPT_CAPATH, static_cast<const char*>(nullptr));
  } else if (curl_easy_getinfo(handle, CURLINFO_CAINFO, &bundle) == CURLE_OK &&
             bundle != nullptr) {
    options.Set(CURLOPT_CAPATH, static_cast<const char*>(nullptr));
  }

  // HTTPS only, redirects included. HTTP/1.1 so that "Connection: close" means
  // what it says: a request that asks for it gets a connection of its own,
  // never kept or reused. One that asks to keep its connection open (a piece
  // fetched side by side) may take an open one of its batch, where the server
  // kept it; a connection that failed is closed, never reused.
  options.Set(CURLOPT_PROTOCOLS_STR, "https");
  options.Set(CURLOPT_REDIR_PROTOCOLS_STR, "https");
  options.Set(CURLOPT_FOLLOWLOCATION, 1L);
  options.Set(CURLOPT_MAXREDIRS, kMostRedirects);
  options.Set(CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1));
  const bool own_connection = std::none_of(request.headers.begin(), request.headers.end(), [](const HttpHeader& h) {
    return EqualsIgnoringCase(h.name, "Connection") && !EqualsIgnoringCase(h.value, "close");
  });
  options.Set(CURLOPT_FORBID_REUSE, own_connection ? 1L : 0L);
  options.Set(CURLOPT_FRESH_CONNECT, own_connection ? 1L : 0L);

  // Proxy: libcurl's reading of the proxy environment variables, left as is.
  // No credentials of any kind: no user name, no .netrc, no automatic logon.
  options.Set(CURLOPT_HTTPHEADER, headers.get());
  options.SetCallback(CURLOPT_HEADERFUNCTION, OnHeaderLine);
  options.Set(CURLOPT_HEADERDATA, &transfer);
  options.SetCallback(CURLOPT_WRITEFUNCTION, OnBodyData);
  options.Set(CURLOPT_WRITEDATA, &transfer);
  options.SetCallback(CURLOPT_SSL_CTX_FUNCTION, OnHandshakeStart);
  options.Set(CURLOPT_SSL_CTX_DATA, &transfer);
  options.SetCallback(CURLOPT_XFERINFOFUNCTION, OnProgress);
  options.Set(CURLOPT_XFERINFODATA, &transfer);
  options.Set(CURLOPT_NOPROGRESS, 0L);
  return prepared;
}

HttpResponse CurlHttpClient::Request::Finish(CURLcode code) {
  switch (transfer.stop) {
    case Stop::kNone:
      break;
    case Stop::kBodyLimit:
      code = CURLE_OK;  // the response is what the request asked to keep
      break;
    case Stop::kConnectionPhase:
      throw SystemError(CURLE_OPERATION_TIMEDOUT, "curl: " + transfer.phase + " took longer than allowed");
    case Stop::kProgressFloor:
      throw SystemError(CURLE_OPERATION_TIMEDOUT,
                        "curl: fewer than " + std::to_string(profile.progress_floor_bytes) + " bytes in " +
                            std::to_string(profile.progress_floor_span.count()) + " ms");
    case Stop::kOutOfMemory:
      throw SystemError(CURLE_OUT_OF_MEMORY, "curl: out of memory for the response");
  }
  if (code != CURLE_OK) {
    std::string text = curl_easy_strerror(code);
    if (error_text[0] != '\0') text += ": " + std::string(error_text);
    throw SystemError(code, "curl: " + text);
  }
  long status = 0;
  curl_easy_getinfo(handle.get(), CURLINFO_RESPONSE_CODE, &status);
  transfer.response.response_arrived = true;
  transfer.response.status = static_cast<std::int32_t>(status);
  return std::move(transfer.response);
}

HttpResponse CurlHttpClient::Send(const RequestProfile& profile, const HttpRequest& request) {
  std::unique_ptr<Request> prepared = Prepare(profile, request);
  return prepared->Finish(runner_->Perform(prepared->handle.get()));
}

// Requests side by side on a multi handle of the batch's own: each its own
// easy handle, as Send makes it. The connections that requests asking to keep
// theirs open leave behind stay in this handle's cache for the batch's next
// requests (a request takes an idle one before it opens another, so there
// are never more than requests in flight at once), and are closed with the
// batch. A request waits out its delay outside the multi handle and joins it
// when due.
class CurlHttpClient::Batch final : public HttpBatch {
 public:
  Batch(CurlHttpClient& client, std::size_t most_in_flight) : client_(client), multi_(curl_multi_init()) {
    if (multi_ == nullptr) throw SystemError(CURLE_FAILED_INIT, "curl: cannot create a multi handle");
    // Never more connections to the server than requests in flight.
    curl_multi_setopt(multi_, CURLMOPT_MAX_HOST_CONNECTIONS,
                      static_cast<long>(std::max<std::size_t>(most_in_flight, 1)));
  }
  Batch(const Batch&) = delete;
  Batch& operator=(const Batch&) = delete;
  ~Batch() override {
    for (auto& [tag, entry] : entries_) {
      if (entry.running) curl_multi_remove_handle(multi_, entry.request->handle.get());
    }
    entries_.clear();
    curl_multi_cleanup(multi_);
  }

  void Start(std::uint64_t tag, const RequestProfile& profile, HttpRequest request,
             std::chrono::milliseconds delay) override {
    Entry entry{client_.Prepare(profile, request), Clock::now() + delay, false};
    entries_.emplace(tag, std::move(entry));
  }

  HttpCompletion WaitForOne() override {
    if (entries_.empty()) throw SystemError(CURLE_BAD_FUNCTION_ARGUMENT, "curl: no request in flight");
    CURLM* multi = multi_;
    for (;;) {
      // Join the requests that are due; wait at most until the next one is.
      Clock::time_point now = Clock::now();
      std::chrono::milliseconds wait{1000};
      for (auto& [tag, entry] : entries_) {
        if (entry.running) continue;
        if (entry.due <= now) {
          CURLMcode added = curl_multi_add_handle(multi, entry.request->handle.get());
          if (added != CURLM_OK) ThrowMultiError(added);
          entry.running = true;
        } else {
          wait = std::min(wait, std::chrono::ceil<std::chrono::milliseconds>(entry.due - now));
        }
      }
      int running = 0;
      CURLMcode step = curl_multi_perform(multi, &running);
      if (step != CURLM_OK) ThrowMultiError(step);
      int queued = 0;
      while (CURLMsg* message = curl_multi_info_read(multi, &queued)) {
        if (message->msg != CURLMSG_DONE) continue;
        for (auto it = entries_.begin(); it != entries_.end(); ++it) {
          if (it->second.request->handle.get() != message->easy_handle) continue;
          finished_.push_back({it->first, message->data.result});
          break;
        }
      }
      if (!finished_.empty()) return Report();
      step = curl_multi_poll(multi, nullptr, 0, static_cast<int>(wait.count()), nullptr);
      if (step != CURLM_OK) ThrowMultiError(step);
    }
  }

 private:
  using Clock = std::chrono::steady_clock;
  struct Entry {
    std::unique_ptr<Request> request;
    Clock::time_point due;
    bool running = false;
  };

  // The first finished request, taken out of the batch.
  HttpCompletion Report() {
    const auto [tag, code] = finished_.front();
    finished_.erase(finished_.begin());
    auto node = entries_.extract(tag);
    Entry& entry = node.mapped();
    curl_multi_remove_handle(multi_, entry.request->handle.get());
    HttpCompletion completion;
    completion.tag = tag;
    try {
      completion.response = entry.request->Finish(code);
    } catch (const SystemError& error) {
      completion.error_code = error.code();
      completion.error_text = error.what();
    }
    return completion;
  }

  CurlHttpClient& client_;
  CURLM* multi_;
  std::map<std::uint64_t, Entry> entries_;
  std::vector<std::pair<std::uint64_t, CURLcode>> finished_;
};

std::unique_ptr<HttpBatch> CurlHttpClient::StartBatch(std::size_t most_in_flight) {
  return std::make_unique<Batch>(*this, most_in_flight);
}

}  // namespace tuvelu::posix
