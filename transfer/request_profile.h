#pragma once

#include <string>
#include <string_view>

#include "platform/services.h"

namespace tuvelu {

inline constexpr char kUserAgent[] =
    "Mozilla/5.0 (Windows NT 10.0; Win64; x64) AppleWebKit/537.36 (KHTML, like Gecko) "
    "Chrome/142.0.0.0 Safari/537.36";
inline constexpr char kVersionObjectPath[] = "/tuvel-setup/update/ver.info";
inline constexpr char kPackageObjectPath[] = "/tuvel-setup/update/update.zip";

// Time-outs, protocols, proxy and logon shared by every request.
const RequestProfile& UpdateRequestProfile();

// A positive number from 0.0001 to below 10^7 as C's "%.7g" writes it (seven
// significant digits, ties to even, no trailing zeros), with the given
// decimal separator.
std::string SevenSignificantDigits(float value, std::string_view decimal_separator);

// Seconds since local midnight as a single-precision number: at most seven
// significant digits, the given decimal separator, no grouping.
std::string FormatCacheBustingValue(const LocalDateTime& now, std::string_view decimal_separator);
std::string CacheBustingValue(SystemServices& system);

// Base, path, "?avoidTheCaches=", value, joined as plain text.
std::string ObjectUrl(std::string_view server_base, std::string_view object_path,
                      std::string_view cache_busting_value);

// Whether the request's connection ends with it ("Connection: close", the
// profile's), or stays open for the next request of the same kind: the
// pieces fetched side by side, where each of the few connections carries one
// piece after another.
enum class ConnectionUse { kClose, kKeepOpen };

// The request with the profile's headers in order: User-Agent, Range (only
// when given), Connection; the client keeps at most body_limit bytes of the
// body.
HttpRequest BuildUpdateRequest(std::string method, std::string url, std::string_view range,
                               std::size_t body_limit, ConnectionUse use = ConnectionUse::kClose);

// One request with the profile; raises on a transport failure.
HttpResponse SendUpdateRequest(HttpClient& http, std::string method, std::string url,
                               std::string_view range, std::size_t body_limit);

}  // namespace tuvelu
