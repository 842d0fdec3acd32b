/*
 * Streams a ZIP archive to an append-only output and keeps a small record of each finished entry
 * in memory for the central directory. AddEntry has BeginEntry write the local header, then loops
 * over read, checksum, deflate and write, and has EndEntry write the descriptor and store the
 * record. Output goes through Write, whose running offset_ supplies the header offsets, the
 * directory's position and the final size. Entries must all be added before Finish, which turns
 * the stored records into the directory.
 */
#include "package/zip_writer.h"

#include "package/zip_format.h"

#include <zlib.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <new>
#include <stdexcept>

namespace tuvelu {
namespace {

using namespace zip_format;

// Needed to extract: 2.0, deflate and data descriptors.
constexpr std::uint16_t kVersion = 20;
// Made by: Unix (host 3), ZIP format version 6.3, the one that defines the UTF-8
// flag. Readers that trust the host to tell a name's code page (Info-ZIP
// unzip turns the names of an MS-DOS archive from code page 437, flag or
// not) then keep UTF-8 names as they are; the flag still tells the others.
constexpr std::uint16_t kMadeBy = (3 << 8) | 63;
// A plain file, rw-r--r--, in the Unix half of the external attributes (an
// archive made on Unix without a mode is extracted unreadable by some tools).
constexpr std::uint32_t kExternalAttributes = 0100644u << 16;
constexpr std::uint16_t kDosTime = 0;                           // 00:00:00
// Years since 1980, month and day, packed to 0x0021. Month and day count from 1, so an all-zero
// field would not be a date.
constexpr std::uint16_t kDosDate = (0 << 9) | (1 << 5) | 1;     // 1980-01-01

// The all-ones value in a 32-bit field tells readers to look for a ZIP64 record, so the largest
// plain value is one less. The entry count below follows the same rule in 16 bits.
constexpr std::uint64_t kLargest32 = kZip64Value - 1;
constexpr std::size_t kMostEntries = kZip64Count - 1;
constexpr std::size_t kLongestName = 0xFFFF;
constexpr std::size_t kBufferSize = 256 * 1024;

// ZIP fields are little-endian: 0x0021 is written as 21 00, whatever the byte order of the
// machine.
void Put16(std::vector<std::uint8_t>& out, std::uint16_t value) {
  out.push_back(static_cast<std::uint8_t>(value));
  out.push_back(static_cast<std::uint8_t>(value >> 8));
}

void Put32(std::vector<std::uint8_t>& out, std::uint32_t value) {
  for (int shift = 0; shift < 32; shift += 8) out.push_back(static_cast<std::uint8_t>(value >> shift));
}

void PutName(std::vector<std::uint8_t>& out, std::string_view name) {
  out.insert(out.end(), name.begin(), name.end());
}

bool IsAscii(std::string_view text) {
  // The cast matters where char is signed: byte 0xC3 would be negative there and pass as ASCII.
  return std::all_of(text.begin(), text.end(),
                     [](char c) { return static_cast<unsigned char>(c) < 0x80; });
}

std::uint32_t Checked32(std::uint64_t value, const std::string& what) {
  if (value > kLargest32) throw ZipError(what + " is 4 GiB or more; ZIP64 is not written");
  return static_cast<std::uint32_t>(value);
}

// Owns one zlib stream for one entry, so that an exception in the middle of an entry still frees
// zlib's memory. It cannot be copied, as both copies would end the same stream.
class RawDeflater {
 public:
  RawDeflater() {
    // Negative window bits give raw deflate data without zlib's header and trailer, which is the
    // form ZIP stores. The zeroed stream_ makes zlib use its default allocator.
    const int result = deflateInit2(&stream_, 9, Z_DEFLATED, -MAX_WBITS, 8, Z_DEFAULT_STRATEGY);
    if (result == Z_MEM_ERROR) throw std::bad_alloc();
    if (result != Z_OK) throw ZipError("the deflater cannot start");
  }
  ~RawDeflater() { deflateEnd(&stream_); }
  RawDeflater(const RawDeflater&) = delete;
  RawDeflater& operator=(const RawDeflater&) = delete;

  z_stream& stream() { return stream_; }

 private:
  z_stream stream_{};
};

}  // namespace

ZipWriter::ZipWriter(WritableFile& out, SignatureVerifier& crypto) : out_(out), crypto_(crypto) {}

void ZipWriter::Write(std::span<const std::uint8_t> bytes) {
  out_.Append(bytes);
  // Counted after Append returns, so an append that throws does not move the offset.
  offset_ += bytes.size();
}

// Makes its checks before the first byte is written, so a refused entry leaves the output as it
// was.
void ZipWriter::BeginEntry(std::string_view name, CentralRecord& record) {
  if (finished_) throw std::logic_error("zip: entry added after Finish");
  if (records_.size() >= kMostEntries) {
    throw ZipError("more than " + std::to_string(kMostEntries) + " entries; ZIP64 is not written");
  }
  if (name.empty() || name.size() > kLongestName) {
    throw ZipError("entry name of " + std::to_string(name.size()) + " bytes");
  }
  record.name = std::string(name);
  record.flags = kFlagDataDescriptor | (IsAscii(name) ? 0 : kFlagUtf8Name);
  // Taken before Write moves offset_: the directory must point at the first byte of this header.
  record.local_header_offset = Checked32(offset_, "the offset of entry '" + record.name + "'");

  std::vector<std::uint8_t> header;
  header.reserve(30 + name.size());
  Put32(header, kLocalHeaderSignature);
  Put16(header, kVersion);
  Put16(header, record.flags);
  Put16(header, kMethodDeflated);
  Put16(header, kDosTime);
  Put16(header, kDosDate);
  Put32(header, 0);  // CRC-32 and sizes follow the data, in the descriptor
  Put32(header, 0);
  Put32(header, 0);
  Put16(header, static_cast<std::uint16_t>(name.size()));
  Put16(header, 0);  // no extra field
  PutName(header, name);
  Write(header);
}

void ZipWriter::EndEntry(CentralRecord& record) {
  std::vector<std::uint8_t> descriptor;
  Put32(descriptor, kDataDescriptorSignature);
  Put32(descriptor, record.crc32);
  Put32(descriptor, record.compressed_size);
  Put32(descriptor, record.uncompressed_size);
  Write(descriptor);
  // Stored only once the entry is complete. An entry that throws earlier leaves its bytes in the
  // output but gets no directory record.
  records_.push_back(std::move(record));
}

void ZipWriter::AddEntry(std::string_view name, std::span<const std::uint8_t> bytes) {
  SpanFile source(bytes);
  AddEntry(name, source);
}

void ZipWriter::AddEntry(std::string_view name, ReadableFile& source) {
  CentralRecord record;
  BeginEntry(name, record);
  // Allocated at the first entry and reused by later ones.
  if (input_buffer_.empty()) {
    input_buffer_.resize(kBufferSize);
    output_buffer_.resize(kBufferSize);
  }

  RawDeflater deflater;
  z_stream& stream = deflater.stream();
  uLong crc = crc32(0, Z_NULL, 0);
  std::unique_ptr<Sha256Hash> hash = crypto_.StartSha256();
  std::uint64_t read = 0;
  std::uint64_t written = 0;
  bool input_done = false;
  for (;;) {
    // Refill only when deflate has used up the buffer, since next_in still points into it until
    // then.
    if (stream.avail_in == 0 && !input_done) {
      const std::size_t count = source.ReadAt(read, input_buffer_);
      // A short read means the end, so ReadAt must fill the buffer whenever enough bytes remain. A
      // source of exactly 512 KiB takes three reads: two full ones and one of 0 bytes.
      input_done = count < input_buffer_.size();
      read += count;
      Checked32(read, "entry '" + record.name + "'");
      crc = crc32(crc, input_buffer_.data(), static_cast<uInt>(count));
      hash->Update(std::span(input_buffer_.data(), count));
      stream.next_in = input_buffer_.data();
      stream.avail_in = static_cast<uInt>(count);
    }
    stream.next_out = output_buffer_.data();
    stream.avail_out = static_cast<uInt>(output_buffer_.size());
    // Z_FINISH is repeated, with no new input, until Z_STREAM_END, because the last output may
    // need several buffers. An empty source also passes here once and yields a valid two-byte
    // stream.
    const int result = deflate(&stream, input_done ? Z_FINISH : Z_NO_FLUSH);
    if (result == Z_STREAM_ERROR) throw ZipError("the deflater failed");
    const std::size_t produced = output_buffer_.size() - stream.avail_out;
    written += produced;
    // Checked before the chunk is written and before the narrowing casts below, which therefore
    // lose nothing.
    Checked32(written, "the compressed data of '" + record.name + "'");
    Write(std::span(output_buffer_.data(), produced));
    if (result == Z_STREAM_END) break;
  }
  record.crc32 = static_cast<std::uint32_t>(crc);
  record.sha256 = hash->Finish();
  record.uncompressed_size = static_cast<std::uint32_t>(read);
  record.compressed_size = static_cast<std::uint32_t>(written);
  EndEntry(record);
}

std::uint64_t ZipWriter::Finish() {
  // A repeated call writes nothing and returns the same size.
  if (finished_) return offset_;
  const std::uint32_t directory_offset = Checked32(offset_, "the central directory's offset");
  std::vector<std::uint8_t> directory;
  for (const CentralRecord& record : records_) {
    directory.clear();
    Put32(directory, kCentralHeaderSignature);
    Put16(directory, kMadeBy);
    Put16(directory, kVersion);  // needed to extract
    Put16(directory, record.flags);
    Put16(directory, kMethodDeflated);
    Put16(directory, kDosTime);
    Put16(directory, kDosDate);
    Put32(directory, record.crc32);
    Put32(directory, record.compressed_size);
    Put32(directory, record.uncompressed_size);
    Put16(directory, static_cast<std::uint16_t>(record.name.size()));
    // The digest's own header takes 4 bytes: a 16-bit id and a 16-bit length.
    Put16(directory, static_cast<std::uint16_t>(4 + kEntryDigestSize));  // extra field
    Put16(directory, 0);  // comment
    Put16(directory, 0);  // disk
    Put16(directory, 0);  // internal attributes
    Put32(directory, kExternalAttributes);
    Put32(directory, record.local_header_offset);
    PutName(directory, record.name);
    Put16(directory, kEntryDigestExtraId);
    Put16(directory, static_cast<std::uint16_t>(kEntryDigestSize));
    directory.insert(directory.end(), record.sha256.begin(), record.sha256.end());
    Write(directory);
  }
  const std::uint32_t directory_size =
      Checked32(offset_ - directory_offset, "the central directory's size");
  // Both fields can fit while their sum does not: a directory of 2 GiB starting at 3 GiB would end
  // past the limit.
  Checked32(offset_, "the end record's offset");

  std::vector<std::uint8_t> end;
  // Fits in 16 bits because BeginEntry caps the number of records.
  const auto count = static_cast<std::uint16_t>(records_.size());
  Put32(end, kEndRecordSignature);
  Put16(end, 0);  // this disk
  Put16(end, 0);  // the directory's disk
  Put16(end, count);
  Put16(end, count);
  Put32(end, directory_size);
  Put32(end, directory_offset);
  Put16(end, 0);  // no comment
  Write(end);
  finished_ = true;
  return offset_;
}

}  // namespace tuvelu
