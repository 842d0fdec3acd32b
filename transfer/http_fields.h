#pragma once

// How the updater reads the header fields of the server's answers. The release
// check judges a server with these same functions, so that it passes exactly
// what clients accept.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace tuvelu {

// "bytes FIRST-LAST/COMPLETE", COMPLETE "*" when the server does not know it.
struct ContentRange {
  std::int64_t first = 0;
  std::int64_t last = 0;
  std::optional<std::int64_t> complete;
};

// Nullopt unless the text is exactly that shape, LAST not before FIRST and
// COMPLETE beyond LAST.
std::optional<ContentRange> ParseContentRange(std::string_view text);

// The package's size from the size probe's Content-Length: decimal digits
// only, fitting a signed 32-bit integer.
std::optional<std::int32_t> ParsePackageSize(std::string_view content_length);

// Whether an answer to the ranged GET of bytes START-END of a package of
// `package_size` bytes is a piece of it: a 206 with at least one byte and no
// more than asked for. Where the server says which bytes it sends, they must
// start where the piece starts and belong to a package of the probed size: a
// server that sends other bytes, or a package replaced since the probe, fails
// the attempt rather than the package check.
bool IsPieceFrom(std::int32_t status, std::size_t body_size,
                 const std::optional<std::string>& content_range, std::int64_t start,
                 std::int64_t end, std::int64_t package_size);

// A piece that holds every byte asked for: how the package's tail must come,
// in one answer, for a download that plans from it.
bool IsWholeRangeFrom(std::int32_t status, std::size_t body_size,
                      const std::optional<std::string>& content_range, std::int64_t start,
                      std::int64_t end, std::int64_t package_size);

}  // namespace tuvelu
