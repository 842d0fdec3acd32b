#pragma once

// Writes ZIP archives that the reader beside it reads, streaming: each entry
// is deflated as it is read, so memory stays bounded whatever the sizes.
//
// The output depends on the entries' names and bytes only, so the same files
// give the same archive bytes: fixed timestamps (1980-01-01 00:00), no
// attributes, no comment, and one extra field: each entry's SHA-256 in its
// central directory record (zip_format.h, kEntryDigestExtraId), hashed as the
// entry is deflated; local headers carry none. Every entry is deflated (zlib's
// level 9) and followed by a data descriptor, as the archive can only be
// appended to. Names are UTF-8; a name with a character outside ASCII carries
// the UTF-8 flag, so that no reader takes it for a legacy code page. No
// ZIP64: an entry, an offset or the archive past 4 GiB, or more than 65534
// entries, raises ZipError.

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "package/zip_reader.h"
#include "platform/services.h"

namespace tuvelu {

class ZipWriter {
 public:
  // `crypto` hashes each entry for its digest.
  ZipWriter(WritableFile& out, SignatureVerifier& crypto);
  ZipWriter(const ZipWriter&) = delete;
  ZipWriter& operator=(const ZipWriter&) = delete;

  // Appends an entry holding every byte of `source`, in order.
  void AddEntry(std::string_view name, ReadableFile& source);
  void AddEntry(std::string_view name, std::span<const std::uint8_t> bytes);

  // Writes the central directory and the end record. Returns the archive's
  // size in bytes. The writer takes no entry after this.
  std::uint64_t Finish();

  std::uint64_t bytes_written() const { return offset_; }

 private:
  struct CentralRecord {
    std::string name;
    std::uint16_t flags = 0;
    std::uint32_t crc32 = 0;
    std::uint32_t compressed_size = 0;
    std::uint32_t uncompressed_size = 0;
    std::uint32_t local_header_offset = 0;
    Sha256Digest sha256{};
  };

  class EntryStream;
  void BeginEntry(std::string_view name, CentralRecord& record);
  void EndEntry(CentralRecord& record);
  void Write(std::span<const std::uint8_t> bytes);

  WritableFile& out_;
  SignatureVerifier& crypto_;
  std::uint64_t offset_ = 0;
  std::vector<CentralRecord> records_;
  std::vector<std::uint8_t> input_buffer_;
  std::vector<std::uint8_t> output_buffer_;
  bool finished_ = false;
};

}  // namespace tuvelu
