#include "transfer/request_profile.h"

#include <cmath>
#include <cstdint>

namespace tuvelu {

const RequestProfile& UpdateRequestProfile() {
  static const RequestProfile profile{};
  return profile;
}

std::string SevenSignificantDigits(float value, std::string_view decimal_separator) {
  // The value is m * 2^-shift exactly (m below 2^24); scaled by 10^scale so
  // that seven digits stand before the point, it is rounded to the nearest
  // integer, ties to even, as C's "%.7g" rounds. Integer arithmetic, so that
  // the release needs no formatted-printing library.
  if (!(value > 0)) return "0";
  int exponent = 0;
  const float fraction = std::frexp(value, &exponent);
  const auto mantissa = static_cast<std::uint64_t>(std::ldexp(fraction, 24));
  const int shift = 24 - exponent;
  // From 2^23 on a float holds whole numbers only, written as they are.
  if (shift < 1) return std::to_string(static_cast<long long>(value));
  if (shift > 63) return "0";
  std::uint64_t digits = 0;
  int scale = 0;  // digits / 10^scale is the rounded value
  std::uint64_t power = 1;
  for (scale = 0; scale <= 10; ++scale, power *= 10) {
    const std::uint64_t scaled = mantissa * power;
    digits = scaled >> shift;
    if (digits < 1000000) continue;
    const std::uint64_t rest = scaled & ((std::uint64_t{1} << shift) - 1);
    const std::uint64_t half = std::uint64_t{1} << (shift - 1);
    if (rest > half || (rest == half && digits % 2 == 1)) ++digits;
    if (digits == 10000000) {
      digits = 1000000;
      --scale;
    }
    break;
  }
  std::string text = std::to_string(digits);
  if (scale >= static_cast<int>(text.size())) {
    text.insert(0, static_cast<std::size_t>(scale) - text.size() + 1, '0');
  }
  std::string whole = text.substr(0, text.size() - static_cast<std::size_t>(scale));
  std::string fraction_digits = text.substr(whole.size());
  while (!fraction_digits.empty() && fraction_digits.back() == '0') fraction_digits.pop_back();
  if (fraction_digits.empty()) return whole;
  return whole + std::string(decimal_separator) + fraction_digits;
}

std::string FormatCacheBustingValue(const LocalDateTime& now, std::string_view decimal_separator) {
  const float seconds = static_cast<float>(now.hour * 3600 + now.minute * 60 + now.second +
                                           now.millisecond / 1000.0);
  // Below 86400 seconds, millisecond values never need an exponent.
  return SevenSignificantDigits(seconds, decimal_separator);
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
                               std::size_t body_limit, ConnectionUse use) {
  HttpRequest request{std::move(method), std::move(url), {}, body_limit};
  request.headers.push_back({"User-Agent", kUserAgent});
  if (!range.empty()) request.headers.push_back({"Range", std::string(range)});
  request.headers.push_back({"Connection", use == ConnectionUse::kClose ? "close" : "keep-alive"});
  return request;
}

HttpResponse SendUpdateRequest(HttpClient& http, std::string method, std::string url,
                               std::string_view range, std::size_t body_limit) {
  return http.Send(UpdateRequestProfile(),
                   BuildUpdateRequest(std::move(method), std::move(url), range, body_limit));
}

}  // namespace tuvelu
