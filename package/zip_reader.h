#pragma once

// Reads ZIP archives from a random-access file, streaming: memory stays
// bounded whatever the archive's size. Stored and deflated entries, data
// descriptors, UTF-8 and legacy names. Encrypted entries, other methods, split
// archives and ZIP64 are refused.

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <functional>
#include <optional>
#include <string>
#include <span>
#include <string_view>
#include <vector>

#include "platform/code_page_437.h"
#include "platform/services.h"

namespace tuvelu {

// An archive, or any bytes, already in memory, read as a file.
class SpanFile : public ReadableFile {
 public:
  explicit SpanFile(std::span<const std::uint8_t> bytes) : bytes_(bytes) {}
  std::uint64_t Size() override { return bytes_.size(); }
  std::size_t ReadAt(std::uint64_t offset, std::span<std::uint8_t> buffer) override {
    if (offset >= bytes_.size()) return 0;
    const auto count =
        static_cast<std::size_t>(std::min<std::uint64_t>(buffer.size(), bytes_.size() - offset));
    std::memcpy(buffer.data(), bytes_.data() + offset, count);
    return count;
  }

 private:
  std::span<const std::uint8_t> bytes_;
};

// A malformed, unsupported or corrupt archive. Code 13 (ERROR_INVALID_DATA).
class ZipError : public SystemError {
 public:
  explicit ZipError(const std::string& text) : SystemError(13, "zip: " + text) {}
};

struct ZipEntry {
  std::string name;  // UTF-8, exactly as stored (legacy names converted)
  bool is_directory = false;  // name ends with '/'
  std::uint16_t flags = 0;
  std::uint16_t method = 0;   // 0 stored, 8 deflated
  std::uint32_t crc32 = 0;
  std::uint64_t compressed_size = 0;
  std::uint64_t uncompressed_size = 0;
  std::uint64_t local_header_offset = 0;
  // The SHA-256 of the uncompressed bytes, where the archive's maker recorded
  // it in the central directory (zip_format.h, kEntryDigestExtraId).
  std::optional<Sha256Digest> sha256;
};

// Bytes start..limit-1 of an archive.
struct ByteSpan {
  std::uint64_t start = 0;
  std::uint64_t limit = 0;
  std::uint64_t size() const { return limit - start; }
  bool operator==(const ByteSpan&) const = default;
};

// The CRC-32 of ZIP entries, continued over more bytes: start from 0.
std::uint32_t ContinueCrc32(std::uint32_t crc, std::span<const std::uint8_t> bytes);

// Whether the file holds exactly `size` bytes whose CRC-32 is `crc32`, read
// from the start in pieces; a read that fails raises.
bool FileHasSizeAndCrc32(ReadableFile& file, std::uint64_t size, std::uint32_t crc32);

// Turns the bytes of a name stored without the UTF-8 flag (and without a
// matching Unicode path field) into UTF-8.
using LegacyNameDecoder = std::function<std::string(std::string_view bytes)>;

class ZipReader {
 public:
  // Reads and checks the central directory; raises ZipError, and whatever the
  // decoder raises.
  explicit ZipReader(ReadableFile& file, LegacyNameDecoder decode_legacy_name = DecodeCodePage437);

  // In central-directory order.
  const std::vector<ZipEntry>& entries() const { return entries_; }

  // Streams the entry's data into out, checking its local header, its size and
  // its CRC-32; raises ZipError on any mismatch. The entry must be one of
  // entries() (std::invalid_argument otherwise).
  void Extract(const ZipEntry& entry, WritableFile& out);

  // Every byte an entry's extraction may read: its local header, its data and
  // its data descriptor, up to the next local header or the central
  // directory. The entry must be one of entries().
  ByteSpan EntryExtent(const ZipEntry& entry) const;
  // The central directory and the end record, and the comment after them:
  // the archive's tail.
  ByteSpan DirectoryExtent() const { return {directory_offset_, archive_size_}; }

 private:
  // Where an entry's bytes may lie: from its local header up to the next local
  // header or the central directory.
  struct EntrySpan {
    std::uint64_t local_header_offset = 0;
    std::uint64_t limit = 0;
    std::size_t index = 0;  // into entries_ and stored_names_
  };

  void ReadCentralDirectory(std::uint64_t offset, std::uint64_t size, std::size_t count,
                            const LegacyNameDecoder& decode_legacy_name);
  void CheckEntrySpans(std::uint64_t directory_offset);
  const EntrySpan& SpanOf(const ZipEntry& entry) const;
  void CheckDataDescriptor(const ZipEntry& entry, std::uint64_t offset, std::uint64_t limit);

  ReadableFile& file_;
  std::uint64_t directory_offset_ = 0;
  std::uint64_t archive_size_ = 0;
  std::vector<ZipEntry> entries_;
  std::vector<std::string> stored_names_;  // the name bytes as stored, for the local headers
  std::vector<EntrySpan> spans_;           // by local header offset
  // Allocated on the first extraction, no larger than the archive needs.
  std::size_t input_buffer_size_ = 0;
  std::size_t output_buffer_size_ = 0;
  std::vector<std::uint8_t> input_buffer_;
  std::vector<std::uint8_t> output_buffer_;
};

}  // namespace tuvelu
