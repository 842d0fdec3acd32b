#pragma once

// Writes small ZIP archives byte by byte, so that tests can then damage any
// field of them.

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tuvelu::test {

enum class DescriptorForm { kNone, kSigned, kUnsigned, kSigned64 };

struct TestEntry {
  TestEntry(std::string entry_name, std::string entry_data = {}, std::uint16_t entry_method = 8)
      : name(std::move(entry_name)), data(std::move(entry_data)), method(entry_method) {}

  std::string name;  // bytes as stored
  std::string data;  // uncompressed content
  std::uint16_t method = 8;
  std::uint16_t flags = 0;  // besides bit 3, which follows `descriptor`
  DescriptorForm descriptor = DescriptorForm::kNone;
  std::string extra;    // in both headers
  std::string padding;  // after the deflate stream, counted in the compressed size
};

// Field offsets within the records.
namespace local {
inline constexpr std::size_t kSignature = 0, kFlags = 6, kMethod = 8, kCrc = 14, kCompressed = 18,
                             kUncompressed = 22, kName = 30;
}
namespace central {
inline constexpr std::size_t kSignature = 0, kFlags = 8, kMethod = 10, kCrc = 16, kCompressed = 20,
                             kUncompressed = 24, kDiskStart = 34, kLocalOffset = 42;
}
namespace end_record {
inline constexpr std::size_t kDisk = 4, kDirectoryDisk = 6, kEntriesOnDisk = 8, kEntries = 10,
                             kDirectorySize = 12, kDirectoryOffset = 16, kCommentSize = 20;
}

struct BuiltArchive {
  std::vector<std::uint8_t> bytes;
  std::vector<std::size_t> local_headers;
  std::vector<std::size_t> data;         // where each entry's compressed data starts
  std::vector<std::size_t> descriptors;  // where each descriptor starts (if any)
  std::vector<std::size_t> central_headers;
  std::size_t end = 0;

  std::uint16_t Get16(std::size_t at) const;
  std::uint32_t Get32(std::size_t at) const;
  void Put16(std::size_t at, std::uint16_t value);
  void Put32(std::size_t at, std::uint32_t value);
  // Sets a field of entry `index` in its local header and its central record.
  void PutBoth16(std::size_t index, std::size_t local_field, std::size_t central_field,
                 std::uint16_t value);
  void PutBoth32(std::size_t index, std::size_t local_field, std::size_t central_field,
                 std::uint32_t value);
};

std::string RawDeflate(std::string_view data);
std::uint32_t Crc32(std::string_view data);
BuiltArchive BuildArchive(const std::vector<TestEntry>& entries, std::string_view comment = {});

}  // namespace tuvelu::test
