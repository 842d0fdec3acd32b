/*
 * Builds a ZIP archive in memory from a list of entries and records where each part landed, so
 * that tests can find and patch fields. BuildArchive writes each entry's local header, data and
 * optional descriptor, then the central records, then the end record. The Add helpers only append,
 * so out.size() is the offset of whatever comes next. The Get and Put methods work on the finished
 * bytes at such offsets and adjust nothing else, so a patched size or CRC may disagree with the
 * data.
 */
#include "zip/zip_builder.h"

#include <zlib.h>

#include <stdexcept>

namespace tuvelu::test {
namespace {

// Low byte first, the byte order of ZIP: 0x0403 is stored as 03 04.
void Add16(std::vector<std::uint8_t>& out, std::uint16_t value) {
  out.push_back(static_cast<std::uint8_t>(value));
  out.push_back(static_cast<std::uint8_t>(value >> 8));
}

void Add32(std::vector<std::uint8_t>& out, std::uint32_t value) {
  Add16(out, static_cast<std::uint16_t>(value));
  Add16(out, static_cast<std::uint16_t>(value >> 16));
}

void AddBytes(std::vector<std::uint8_t>& out, std::string_view bytes) {
  out.insert(out.end(), bytes.begin(), bytes.end());
}

}  // namespace

// The shift binds tighter than the OR, so bytes 34 12 give 0x34 | 0x1200 = 0x1234. An offset
// outside the archive makes at() throw std::out_of_range.
std::uint16_t BuiltArchive::Get16(std::size_t at) const {
  return static_cast<std::uint16_t>(bytes.at(at) | bytes.at(at + 1) << 8);
}

std::uint32_t BuiltArchive::Get32(std::size_t at) const {
  return Get16(at) | std::uint32_t{Get16(at + 2)} << 16;
}

void BuiltArchive::Put16(std::size_t at, std::uint16_t value) {
  bytes.at(at) = static_cast<std::uint8_t>(value);
  bytes.at(at + 1) = static_cast<std::uint8_t>(value >> 8);
}

void BuiltArchive::Put32(std::size_t at, std::uint32_t value) {
  Put16(at, static_cast<std::uint16_t>(value));
  Put16(at + 2, static_cast<std::uint16_t>(value >> 16));
}

// Takes two field offsets because the records are laid out differently: the flags are at 6 in the
// local header but at 8 in the central record.
void BuiltArchive::PutBoth16(std::size_t index, std::size_t local_field,
                             std::size_t central_field, std::uint16_t value) {
  Put16(local_headers.at(index) + local_field, value);
  Put16(central_headers.at(index) + central_field, value);
}

void BuiltArchive::PutBoth32(std::size_t index, std::size_t local_field,
                             std::size_t central_field, std::uint32_t value) {
  Put32(local_headers.at(index) + local_field, value);
  Put32(central_headers.at(index) + central_field, value);
}

std::string RawDeflate(std::string_view data) {
  z_stream stream{};
  // Negative window bits select a raw deflate stream without the zlib header and checksum, as ZIP
  // method 8 requires.
  if (deflateInit2(&stream, Z_BEST_COMPRESSION, Z_DEFLATED, -MAX_WBITS, 8,
                   Z_DEFAULT_STRATEGY) != Z_OK) {
    throw std::runtime_error("deflateInit2 failed");
  }
  // deflateBound gives the worst-case size, so a single Z_FINISH call has room to complete. The
  // string is cut to the real length at the end.
  std::string out(deflateBound(&stream, data.size()), '\0');
  stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  stream.avail_in = static_cast<uInt>(data.size());
  stream.next_out = reinterpret_cast<Bytef*>(out.data());
  stream.avail_out = static_cast<uInt>(out.size());
  const int result = deflate(&stream, Z_FINISH);
  // Runs before the result check so that the throw does not leak zlib's state. It leaves total_out
  // readable.
  deflateEnd(&stream);
  if (result != Z_STREAM_END) throw std::runtime_error("deflate failed");
  out.resize(stream.total_out);
  return out;
}

std::uint32_t Crc32(std::string_view data) {
  return static_cast<std::uint32_t>(
      crc32(0, reinterpret_cast<const Bytef*>(data.data()), static_cast<uInt>(data.size())));
}

BuiltArchive BuildArchive(const std::vector<TestEntry>& entries, std::string_view comment) {
  BuiltArchive archive;
  std::vector<std::uint8_t>& out = archive.bytes;
  struct Written {
    std::uint16_t flags;
    std::uint32_t crc, compressed_size;
  };
  std::vector<Written> written;
  for (const TestEntry& entry : entries) {
    // Only method 8 compresses; any other number stores the data unchanged under that method.
    // Padding adds to the compressed size but not to the CRC or the uncompressed size.
    const std::string compressed =
        (entry.method == 8 ? RawDeflate(entry.data) : entry.data) + entry.padding;
    const bool descriptor = entry.descriptor != DescriptorForm::kNone;
    // Bit 3 tells a reader that the CRC and sizes follow the data. This keeps the real values even
    // when the local header gets zeros, because the descriptor and the central record need them.
    const Written w{static_cast<std::uint16_t>(entry.flags | (descriptor ? 0x0008 : 0)),
                    Crc32(entry.data), static_cast<std::uint32_t>(compressed.size())};
    written.push_back(w);
    archive.local_headers.push_back(out.size());
    Add32(out, 0x04034b50);
    Add16(out, 20);
    Add16(out, w.flags);
    Add16(out, entry.method);
    Add32(out, 0);  // time and date
    Add32(out, descriptor ? 0 : w.crc);
    Add32(out, descriptor ? 0 : w.compressed_size);
    Add32(out, descriptor ? 0 : static_cast<std::uint32_t>(entry.data.size()));
    Add16(out, static_cast<std::uint16_t>(entry.name.size()));
    Add16(out, static_cast<std::uint16_t>(entry.extra.size()));
    AddBytes(out, entry.name);
    AddBytes(out, entry.extra);
    archive.data.push_back(out.size());
    AddBytes(out, compressed);
    // Pushed even without a descriptor, so that indexes match the entries; it is then simply the
    // end of the data.
    archive.descriptors.push_back(out.size());
    // The signature is optional in the format. The descriptor takes 16 bytes for kSigned, 12 for
    // kUnsigned and 24 for kSigned64.
    if (entry.descriptor == DescriptorForm::kSigned || entry.descriptor == DescriptorForm::kSigned64) {
      Add32(out, 0x08074b50);
    }
    if (descriptor) Add32(out, w.crc);
    if (entry.descriptor == DescriptorForm::kSigned || entry.descriptor == DescriptorForm::kUnsigned) {
      Add32(out, w.compressed_size);
      Add32(out, static_cast<std::uint32_t>(entry.data.size()));
    } else if (entry.descriptor == DescriptorForm::kSigned64) {
      // Each 8-byte size is written as its low half followed by a zero high half.
      Add32(out, w.compressed_size);
      Add32(out, 0);
      Add32(out, static_cast<std::uint32_t>(entry.data.size()));
      Add32(out, 0);
    }
  }
  const std::size_t directory_offset = out.size();
  for (std::size_t i = 0; i < entries.size(); ++i) {
    const TestEntry& entry = entries[i];
    archive.central_headers.push_back(out.size());
    Add32(out, 0x02014b50);
    Add16(out, 20);  // made by
    Add16(out, 20);  // needed
    Add16(out, written[i].flags);
    Add16(out, entry.method);
    Add32(out, 0);
    Add32(out, written[i].crc);
    Add32(out, written[i].compressed_size);
    Add32(out, static_cast<std::uint32_t>(entry.data.size()));
    Add16(out, static_cast<std::uint16_t>(entry.name.size()));
    Add16(out, static_cast<std::uint16_t>(entry.extra.size()));
    Add16(out, 0);  // comment
    Add16(out, 0);  // disk
    Add16(out, 0);  // internal attributes
    Add32(out, 0);  // external attributes
    Add32(out, static_cast<std::uint32_t>(archive.local_headers[i]));
    AddBytes(out, entry.name);
    AddBytes(out, entry.extra);
  }
  // The end record starts where the directory stops, so the subtraction below gives the
  // directory's size. Without entries, size and offset are both 0.
  archive.end = out.size();
  Add32(out, 0x06054b50);
  Add16(out, 0);
  Add16(out, 0);
  Add16(out, static_cast<std::uint16_t>(entries.size()));
  Add16(out, static_cast<std::uint16_t>(entries.size()));
  Add32(out, static_cast<std::uint32_t>(archive.end - directory_offset));
  Add32(out, static_cast<std::uint32_t>(directory_offset));
  Add16(out, static_cast<std::uint16_t>(comment.size()));
  AddBytes(out, comment);
  return archive;
}

}  // namespace tuvelu::test
