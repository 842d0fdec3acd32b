/*
 * Turns header text into numbers and uses them to decide whether a ranged answer may be used.
 * Nothing here throws on purpose or keeps state: text that does not parse comes back as nullopt,
 * and the two checks turn that into false. The whole-range check builds on the piece check and
 * adds only an exact length.
 */
#include "transfer/http_fields.h"

#include <limits>

#include "vocabulary/decimal.h"

namespace tuvelu {
namespace {

// Byte positions: 18 digits at most, far beyond any package.
constexpr std::int64_t kLargestPosition = 999'999'999'999'999'999;

}  // namespace

std::optional<ContentRange> ParseContentRange(std::string_view text) {
  constexpr std::string_view kUnit = "bytes ";
  if (!text.starts_with(kUnit)) return std::nullopt;
  text.remove_prefix(kUnit.size());
  const std::size_t dash = text.find('-');
  const std::size_t slash = text.find('/');
  // A slash ahead of the dash must be refused here, or the length slash - dash - 1 below would
  // wrap around.
  if (dash == std::string_view::npos || slash == std::string_view::npos || slash < dash) return std::nullopt;
  const auto first = ParseDecimal(text.substr(0, dash), kLargestPosition);
  const auto last = ParseDecimal(text.substr(dash + 1, slash - dash - 1), kLargestPosition);
  if (!first || !last || *last < *first) return std::nullopt;
  ContentRange range{*first, *last, std::nullopt};
  const std::string_view complete = text.substr(slash + 1);
  if (complete != "*") {
    range.complete = ParseDecimal(complete, kLargestPosition);
    // Positions count from zero, so "bytes 0-99/100" passes and "bytes 0-99/99" does not.
    if (!range.complete || *range.complete <= *last) return std::nullopt;
  }
  return range;
}

std::optional<std::int32_t> ParsePackageSize(std::string_view content_length) {
  const auto size = ParseDecimal(content_length, std::numeric_limits<std::int32_t>::max());
  if (!size) return std::nullopt;
  // The bound given to the parser keeps the value within 32 bits. Zero is not refused here.
  return static_cast<std::int32_t>(*size);
}

bool IsPieceFrom(std::int32_t status, std::size_t body_size,
                 const std::optional<std::string>& content_range, std::int64_t start,
                 std::int64_t end, std::int64_t package_size) {
  const auto length = static_cast<std::int64_t>(body_size);
  // Both ends are inclusive: for 0-99, a body of 1 to 100 bytes passes.
  if (status != 206 || length == 0 || length > end - start + 1) return false;
  // Without the header, status and length alone decide; a header that is present but malformed
  // fails the answer.
  if (!content_range) return true;
  const std::optional<ContentRange> range = ParseContentRange(*content_range);
  return range && range->first == start && (!range->complete || *range->complete == package_size);
}

bool IsWholeRangeFrom(std::int32_t status, std::size_t body_size,
                      const std::optional<std::string>& content_range, std::int64_t start,
                      std::int64_t end, std::int64_t package_size) {
  return IsPieceFrom(status, body_size, content_range, start, end, package_size) &&
         static_cast<std::int64_t>(body_size) == end - start + 1;
}

}  // namespace tuvelu
