#include "transfer/request_profile.h"

#include <cstdio>

namespace tuvelu {

const RequestProfile& UpdateRequestProfile() {
  static const RequestProfile profile{};
  return profile;
}

std::string FormatCacheBustingValue(const LocalDateTime& now, std::string_view decimal_separator) {
  const float seconds = static_cast<float>(now.hour * 3600 + now.minute * 60 + now.second +
                                           now.millisecond / 1000.0);
  // %.7g keeps seven significant digits and drops trailing zeros; below 86400
  // seconds it never switches to an exponent for millisecond values.
  char text[32];
  std::snprintf(text, sizeof text, "%.7g", static_cast<double>(seconds));
  std::string value;
  for (const char* c = text; *c; ++c) {
    if (*c == '.') {
      value += decimal_separator;
    } else {
      value += *c;
    }
  }
  return value;
}

std::string CacheBustingValue(SystemServices& system) {
  return FormatCacheBustingValue(system.Now(), system.DecimalSeparator());
}

std::string ObjectUrl(std::string_view server_base, std::string_view object_path,
                      std::string_view cache_busting_value) {
  std::string url;
  url.reserve(server_base.size() + object_path.size() + 16 + cache_busting_value.size());
  url += server_base;
  url += object_path;
  url += "?avoidTheCaches=";
  url += cache_busting_value;
  return url;
}

HttpRequest BuildUpdateRequest(std::string method, std::string url, std::string_view range,
                               std::size_t body_limit) {
  HttpRequest request{std::move(method), std::move(url), {}, body_limit};
  request.headers.push_back({"User-Agent", kUserAgent});
  if (!range.empty()) request.headers.push_back({"Range", std::string(range)});
  request.headers.push_back({"Connection", "close"});
  return request;
}

HttpResponse SendUpdateRequest(HttpClient& http, std::string method, std::string url,
                               std::string_view range, std::size_t body_limit) {
  return http.Send(UpdateRequestProfile(),
                   BuildUpdateRequest(std::move(method), std::move(url), range, body_limit));
}

}  // namespace tuvelu
