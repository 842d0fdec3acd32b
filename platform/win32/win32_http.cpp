#include "platform/win32/win32_http.h"

#include <algorithm>
#include <climits>
#include <cstdlib>
#include <limits>
#include <optional>
#include <string>

#include "platform/progress_floor.h"

#include "platform/win32/handles.h"
#include "platform/win32/text.h"
#include "platform/win32/win32_error.h"

namespace tuvelu::win32 {

namespace {

constexpr DWORD kReadBufferSize = 64 * 1024;
// Reserved up front at most; a larger body still grows.
constexpr std::uint64_t kMaxReserve = 8u * 1024 * 1024;
constexpr std::size_t kNoLimit = std::numeric_limits<std::size_t>::max();

DWORD Milliseconds(std::chrono::milliseconds duration) {
  const auto count = duration.count();
  if (count < 0) return 0;
  return static_cast<DWORD>(std::min<long long>(count, INT_MAX));
}

void SetDwordOption(HINTERNET handle, DWORD option, DWORD value, const char* what) {
  if (!WinHttpSetOption(handle, option, &value, sizeof value)) throw LastError(what);
}

void AddHeader(HINTERNET request, const std::string& name, const std::string& value) {
  const std::wstring line = Widen(name + ": " + value);
  if (!WinHttpAddRequestHeaders(request, line.c_str(), static_cast<DWORD>(line.size()),
                                WINHTTP_ADDREQ_FLAG_ADD | WINHTTP_ADDREQ_FLAG_REPLACE)) {
    throw LastError("WinHttpAddRequestHeaders");
  }
}

std::optional<std::wstring> QueryHeader(HINTERNET request, DWORD query) {
  DWORD size = 0;
  WinHttpQueryHeaders(request, query, WINHTTP_HEADER_NAME_BY_INDEX, WINHTTP_NO_OUTPUT_BUFFER, &size,
                      WINHTTP_NO_HEADER_INDEX);
  const DWORD error = GetLastError();
  if (error == ERROR_WINHTTP_HEADER_NOT_FOUND) return std::nullopt;
  if (error != ERROR_INSUFFICIENT_BUFFER) throw ErrorFor("WinHttpQueryHeaders", error);
  std::wstring value(size / sizeof(wchar_t) + 1, L'\0');
  size = static_cast<DWORD>(value.size() * sizeof(wchar_t));
  if (!WinHttpQueryHeaders(request, query, WINHTTP_HEADER_NAME_BY_INDEX, value.data(), &size,
                           WINHTTP_NO_HEADER_INDEX)) {
    throw LastError("WinHttpQueryHeaders");
  }
  value.resize(size / sizeof(wchar_t));
  return value;
}

SystemError Cancelled() { return SystemError(ERROR_WINHTTP_OPERATION_CANCELLED, "the request was cancelled"); }

// The request handle as the request's own thread uses it: once cancelled,
// no further call is made on it (its value may already name another handle).
struct OpenRequest {
  HINTERNET handle;
  const CancellableRequest& owner;
  HINTERNET get() const {
    if (owner.cancelled()) throw Cancelled();
    return handle;
  }
};

}  // namespace

bool CancellableRequest::Hold(HINTERNET handle) {
  handle_.store(handle);
  if (!cancelled_.load()) return true;
  Close();
  return false;
}

void CancellableRequest::Close() {
  if (HINTERNET handle = handle_.exchange(nullptr)) WinHttpCloseHandle(handle);
}

void CancellableRequest::Cancel() {
  cancelled_.store(true);
  Close();
}

// WINHTTP_ACCESS_TYPE_DEFAULT_PROXY: the proxy configured for WinHTTP on this
// machine (netsh winhttp), the preconfigured default on every version.
// AUTOMATIC_PROXY (Windows 8.1 on) would add proxy discovery, which the
// system default does not do, so it is not used. No agent string: the
// User-Agent header comes with the request's headers.
Unique<InternetHandleTraits> WinHttpClient::OpenSession(const RequestProfile& profile) {
  Unique<InternetHandleTraits> session(WinHttpOpen(nullptr, WINHTTP_ACCESS_TYPE_DEFAULT_PROXY, WINHTTP_NO_PROXY_NAME,
                                                   WINHTTP_NO_PROXY_BYPASS, 0));
  if (!session) throw LastError("WinHttpOpen");
  switch (profile.secure_protocols) {
    case SecureProtocols::kTls12Only:
      SetDwordOption(session.get(), WINHTTP_OPTION_SECURE_PROTOCOLS, WINHTTP_FLAG_SECURE_PROTOCOL_TLS1_2,
                     "WinHttpSetOption(WINHTTP_OPTION_SECURE_PROTOCOLS)");
      break;
  }
  return session;
}

HttpResponse WinHttpClient::Send(const RequestProfile& profile, const HttpRequest& request) {
  const Unique<InternetHandleTraits> session = OpenSession(profile);
  CancellableRequest request_handle;
  return SendOn(session.get(), profile, request, request_handle);
}

HttpResponse WinHttpClient::SendOn(HINTERNET session, const RequestProfile& profile, const HttpRequest& request,
                                   CancellableRequest& request_handle) {
  const std::wstring url = Widen(request.url);
  URL_COMPONENTS parts{};
  parts.dwStructSize = sizeof parts;
  parts.dwSchemeLength = static_cast<DWORD>(-1);
  parts.dwHostNameLength = static_cast<DWORD>(-1);
  parts.dwUrlPathLength = static_cast<DWORD>(-1);
  parts.dwExtraInfoLength = static_cast<DWORD>(-1);
  // Flags 0: no decoding and no escaping, the path and query stay as given.
  if (!WinHttpCrackUrl(url.c_str(), static_cast<DWORD>(url.size()), 0, &parts)) {
    throw LastError("WinHttpCrackUrl");
  }
  const std::wstring host(parts.lpszHostName, parts.dwHostNameLength);
  std::wstring object(parts.lpszUrlPath, parts.dwUrlPathLength);
  object.append(parts.lpszExtraInfo, parts.dwExtraInfoLength);
  if (object.empty()) object = L"/";
  const bool secure = parts.nScheme == INTERNET_SCHEME_HTTPS;

  InternetHandle connection(WinHttpConnect(session, host.c_str(), parts.nPort, 0));
  if (!connection) throw LastError("WinHttpConnect");

  const std::wstring method = Widen(request.method);
  const DWORD flags =
      (secure ? WINHTTP_FLAG_SECURE : 0) | WINHTTP_FLAG_ESCAPE_DISABLE | WINHTTP_FLAG_ESCAPE_DISABLE_QUERY;
  HINTERNET opened = WinHttpOpenRequest(connection.get(), method.c_str(), object.c_str(), nullptr,
                                        WINHTTP_NO_REFERER, WINHTTP_DEFAULT_ACCEPT_TYPES, flags);
  if (!opened) throw LastError("WinHttpOpenRequest");
  struct Closer {
    CancellableRequest& request;
    ~Closer() { request.Close(); }
  } closer{request_handle};
  if (!request_handle.Hold(opened)) throw Cancelled();
  const OpenRequest handle{opened, request_handle};

  if (!WinHttpSetTimeouts(handle.get(), static_cast<int>(Milliseconds(profile.resolve_timeout)),
                          static_cast<int>(Milliseconds(profile.connect_timeout)),
                          static_cast<int>(Milliseconds(profile.send_timeout)),
                          static_cast<int>(Milliseconds(profile.receive_timeout)))) {
    throw LastError("WinHttpSetTimeouts");
  }

  switch (profile.auto_logon) {
    case AutoLogonPolicy::kIntranetOnly:
      // Medium: the user's credentials go only to intranet hosts.
      SetDwordOption(handle.get(), WINHTTP_OPTION_AUTOLOGON_POLICY, WINHTTP_AUTOLOGON_SECURITY_LEVEL_MEDIUM,
                     "WinHttpSetOption(WINHTTP_OPTION_AUTOLOGON_POLICY)");
      break;
  }

  for (const HttpHeader& header : request.headers) AddHeader(handle.get(), header.name, header.value);

  if (!WinHttpSendRequest(handle.get(), WINHTTP_NO_ADDITIONAL_HEADERS, 0, WINHTTP_NO_REQUEST_DATA, 0, 0, 0)) {
    throw LastError("WinHttpSendRequest");
  }
  if (!WinHttpReceiveResponse(handle.get(), nullptr)) throw LastError("WinHttpReceiveResponse");

  HttpResponse response;
  response.response_arrived = true;

  DWORD status = 0;
  DWORD status_size = sizeof status;
  if (!WinHttpQueryHeaders(handle.get(), WINHTTP_QUERY_STATUS_CODE | WINHTTP_QUERY_FLAG_NUMBER,
                           WINHTTP_HEADER_NAME_BY_INDEX, &status, &status_size, WINHTTP_NO_HEADER_INDEX)) {
    throw LastError("WinHttpQueryHeaders(status)");
  }
  response.status = static_cast<std::int32_t>(status);

  // The declared length, else the limit where there is one, so that the body
  // never grows past the limit by reallocation.
  std::uint64_t expected = request.body_limit == kNoLimit ? 0 : request.body_limit;
  if (auto length = QueryHeader(handle.get(), WINHTTP_QUERY_CONTENT_LENGTH)) {
    response.content_length = Narrow(*length);
    expected = std::wcstoull(length->c_str(), nullptr, 10);
  }
  response.body.reserve(static_cast<std::size_t>(
      std::min<std::uint64_t>({expected, request.body_limit, kMaxReserve})));
  if (auto range = QueryHeader(handle.get(), WINHTTP_QUERY_CONTENT_RANGE)) response.content_range = Narrow(*range);
  if (auto encoding = QueryHeader(handle.get(), WINHTTP_QUERY_CONTENT_ENCODING)) {
    response.content_encoding = Narrow(*encoding);
  }

  // At most the request's limit is kept: once more is waiting, reading stops
  // and the request handle is closed on return, which drops the connection.
  // Each read takes what has arrived (a synchronous read of a larger size
  // would wait for all of it), so that from the body's first byte on the
  // profile's progress floor is measured as the bytes come in.
  std::vector<std::uint8_t> buffer(kReadBufferSize);
  std::optional<ProgressFloor> floor;
  for (;;) {
    DWORD available = 0;
    if (!WinHttpQueryDataAvailable(handle.get(), &available)) throw LastError("WinHttpQueryDataAvailable");
    if (available == 0) break;
    const std::size_t room = request.body_limit - response.body.size();
    if (room == 0) {
      response.body_over_limit = true;
      break;
    }
    const auto now = clock_.Elapsed();
    if (!floor) floor.emplace(profile.progress_floor_bytes, profile.progress_floor_span, now);
    const DWORD wanted = static_cast<DWORD>(std::min<std::size_t>({available, kReadBufferSize, room}));
    DWORD received = 0;
    if (!WinHttpReadData(handle.get(), buffer.data(), wanted, &received)) throw LastError("WinHttpReadData");
    if (received == 0) break;
    response.body.insert(response.body.end(), buffer.begin(), buffer.begin() + received);
    floor->Received(received);
    if (!floor->Holds(now)) {
      throw SystemError(ERROR_WINHTTP_TIMEOUT, "WinHttpReadData: fewer than " +
                                                   std::to_string(profile.progress_floor_bytes) + " bytes in " +
                                                   std::to_string(profile.progress_floor_span.count()) + " ms");
    }
  }
  return response;
}

}  // namespace tuvelu::win32
