/*
 * Turns a random-access file into a checked list of ZIP entries and streams the bytes of one entry
 * at a time into an output. The constructor works from the back: it finds the end record, walks
 * the central directory it points to, then sorts the entries by local header offset and gives each
 * a span of the file that no other entry shares. Extract depends on those spans and on the buffer
 * sizes derived with them. It compares the local header with the directory, then passes data from
 * a compressed source, through zlib if deflated, to an output that checks size and CRC-32. The
 * reader's two buffers serve every extraction, so extractions on one reader must not run at the
 * same time.
 */
#include "package/zip_reader.h"

#include "package/zip_format.h"

#include <zlib.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <new>
#include <span>
#include <stdexcept>
#include <string_view>

namespace tuvelu {
namespace {

using namespace zip_format;

// One set bit out of these three is enough to refuse an entry. The mask is applied to the central
// flags and again to the local ones, which could differ.
constexpr std::uint16_t kEncryptionFlags =
    kFlagEncrypted | kFlagStrongEncryption | kFlagMaskedLocalHeader;

// Stored low byte first, so the ID's bytes in the file read "up".
constexpr std::uint16_t kUnicodePathExtraId = 0x7075;

// Large enough for any single variable field of a central-directory record
// (at most 65535 bytes), so a field never straddles two refills.
constexpr std::size_t kDirectoryBufferSize = 128 * 1024;
// Upper limit for the input buffer; an archive with smaller spans gets less. It must stay above
// 65565 (30 + 65535), because Extract compares the local header's name inside its first read.
constexpr std::size_t kInputBufferSize = 256 * 1024;
constexpr std::size_t kOutputBufferSize = 256 * 1024;

// Little-endian at any alignment: the bytes 50 4b give 0x4b50.
std::uint16_t Get16(const std::uint8_t* bytes) {
  return static_cast<std::uint16_t>(bytes[0] | bytes[1] << 8);
}

// Each byte is widened before its shift; as a plain int, a top byte of 0x80 or more would be
// shifted into the sign bit. The bytes 50 4b 03 04 give 0x04034b50.
std::uint32_t Get32(const std::uint8_t* bytes) {
  return std::uint32_t{bytes[0]} | std::uint32_t{bytes[1]} << 8 |
         std::uint32_t{bytes[2]} << 16 | std::uint32_t{bytes[3]} << 24;
}

std::uint64_t Get64(const std::uint8_t* bytes) {
  return std::uint64_t{Get32(bytes)} | std::uint64_t{Get32(bytes + 4)} << 32;
}

std::string Quoted(std::string_view name) { return "'" + std::string(name) + "'"; }

// A short count is taken as the end of the file and is not retried, so ReadAt has to fill the
// buffer whenever the bytes exist.
void ReadExactly(ReadableFile& file, std::uint64_t offset, std::span<std::uint8_t> buffer) {
  if (file.ReadAt(offset, buffer) != buffer.size()) {
    throw ZipError("the archive ends early (truncated)");
  }
}

// Well-formed UTF-8: no overlong forms, no surrogates, nothing above U+10FFFF.
bool IsUtf8(std::string_view text) {
  std::size_t at = 0;
  while (at < text.size()) {
    const auto lead = static_cast<unsigned char>(text[at]);
    if (lead < 0x80) {
      ++at;
      continue;
    }
    std::size_t length = 0;
    // The range allowed for the second byte. Some lead bytes narrow it below; later bytes may use
    // all of 80..BF.
    unsigned char low = 0x80;
    unsigned char high = 0xBF;
    // C0 and C1 are left out because they could start only overlong forms of ASCII.
    if (lead >= 0xC2 && lead <= 0xDF) {
      length = 2;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
      length = 3;
      // E0 80..9F would be an overlong form, and ED A0 would begin the surrogates at U+D800.
      if (lead == 0xE0) low = 0xA0;
      if (lead == 0xED) high = 0x9F;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
      length = 4;
      // F0 90 starts at U+10000, the first code point that needs four bytes; F4 8F ends at
      // U+10FFFF.
      if (lead == 0xF0) low = 0x90;
      if (lead == 0xF4) high = 0x8F;
    } else {
      return false;
    }
    // Since at is below the size here, the subtraction cannot wrap, and it keeps the reads of the
    // following bytes inside the text.
    if (text.size() - at < length) return false;
    const auto second = static_cast<unsigned char>(text[at + 1]);
    if (second < low || second > high) return false;
    for (std::size_t i = 2; i < length; ++i) {
      const auto next = static_cast<unsigned char>(text[at + i]);
      if (next < 0x80 || next > 0xBF) return false;
    }
    at += length;
  }
  return true;
}

std::uint32_t Crc32Of(std::span<const std::uint8_t> bytes) {
  return static_cast<std::uint32_t>(crc32(0, bytes.data(), static_cast<uInt>(bytes.size())));
}

// Each whole field of an extra area with the given ID, in order, until
// `take` returns true; a field cut short ends the walk.
template <typename Take>
void ForEachExtraField(std::span<const std::uint8_t> extra, std::uint16_t wanted, Take take) {
  std::size_t at = 0;
  // Four bytes are the field's ID and size. As at never passes the end, the unsigned subtraction
  // cannot wrap, and one to three stray bytes at the end are ignored.
  while (extra.size() - at >= 4) {
    const std::uint16_t id = Get16(extra.data() + at);
    const std::uint16_t size = Get16(extra.data() + at + 2);
    at += 4;
    if (size > extra.size() - at) return;
    const auto field = extra.subspan(at, size);
    at += size;
    if (id == wanted && take(field)) return;
  }
}

// The Unicode path extra field, written beside a legacy name by some tools:
// version 1, the CRC-32 of the legacy name, then the UTF-8 name. It counts only
// while its CRC still matches the name it was written for.
std::string UnicodePathFromExtra(std::span<const std::uint8_t> extra,
                                 std::span<const std::uint8_t> stored_name) {
  std::string found;
  ForEachExtraField(extra, kUnicodePathExtraId, [&](std::span<const std::uint8_t> field) {
    // The length test comes first because the version and the CRC are read from those five bytes.
    // Returning false passes over an unusable field and lets a later one with the same ID be
    // tried.
    if (field.size() < 5 || field[0] != 1 || Get32(field.data() + 1) != Crc32Of(stored_name)) return false;
    std::string name(reinterpret_cast<const char*>(field.data() + 5), field.size() - 5);
    if (name.empty() || !IsUtf8(name)) return false;
    found = std::move(name);
    return true;
  });
  return found;
}

// The entry digest field (zip_format.h); one of another size, or a second
// one, makes the directory damaged rather than the entry undigested.
std::optional<Sha256Digest> DigestFromExtra(std::span<const std::uint8_t> extra, const std::string& name) {
  std::optional<Sha256Digest> digest;
  ForEachExtraField(extra, kEntryDigestExtraId, [&](std::span<const std::uint8_t> field) {
    // The callback returns false even after a good field, so the walk goes on and a second digest
    // field is noticed here.
    if (field.size() != kEntryDigestSize || digest) {
      throw ZipError("the digest field of entry " + Quoted(name) + " is damaged");
    }
    digest.emplace();
    std::copy(field.begin(), field.end(), digest->begin());
    return false;
  });
  return digest;
}

// Sequential reading of the central directory through one fixed buffer.
class DirectoryCursor {
 public:
  // A directory smaller than the fixed size gets a buffer of exactly its own size, so the first
  // refill loads it whole. Nothing is read until the first Take that needs bytes.
  DirectoryCursor(ReadableFile& file, std::uint64_t offset, std::uint64_t size)
      : file_(file),
        buffer_(static_cast<std::size_t>(std::min<std::uint64_t>(kDirectoryBufferSize, size))),
        next_offset_(offset),
        unread_(size) {}

  // The next `count` bytes, valid until the next call.
  std::span<const std::uint8_t> Take(std::size_t count) {
    if (end_ - begin_ < count) Refill(count);
    const std::span<const std::uint8_t> taken(buffer_.data() + begin_, count);
    begin_ += count;
    return taken;
  }

  bool AtEnd() const { return begin_ == end_ && unread_ == 0; }

 private:
  // Moves the unused bytes to the front and fills the rest of the buffer. With 10 bytes kept in a
  // full-size buffer, up to 131062 more are read. This overwrites the spans handed out earlier.
  void Refill(std::size_t count) {
    const std::size_t kept = end_ - begin_;
    // The old and new places can overlap, which memcpy would not allow.
    std::memmove(buffer_.data(), buffer_.data() + begin_, kept);
    begin_ = 0;
    end_ = kept;
    const auto wanted =
        static_cast<std::size_t>(std::min<std::uint64_t>(buffer_.size() - kept, unread_));
    // The buffer holds either the whole directory or more than the largest field, so falling short
    // here means that the directory itself has run out.
    if (kept + wanted < count) {
      throw ZipError("the central directory ends inside a record");
    }
    ReadExactly(file_, next_offset_, std::span(buffer_.data() + kept, wanted));
    next_offset_ += wanted;
    unread_ -= wanted;
    end_ += wanted;
  }

  ReadableFile& file_;
  std::vector<std::uint8_t> buffer_;
  std::size_t begin_ = 0;
  std::size_t end_ = 0;
  std::uint64_t next_offset_;
  std::uint64_t unread_;
};

// The compressed bytes of one entry, in chunks: first what the header read
// already brought in, then fresh reads into the same buffer.
class CompressedSource {
 public:
  // already_read lies inside buffer, and next_offset is the file position just after it. unread
  // counts the compressed bytes beyond already_read, not the entry's whole size.
  CompressedSource(ReadableFile& file, std::span<std::uint8_t> buffer,
                   std::span<std::uint8_t> already_read, std::uint64_t next_offset,
                   std::uint64_t unread)
      : file_(file), buffer_(buffer), pending_(already_read), next_offset_(next_offset),
        unread_(unread) {}

  // Empty once every compressed byte has been handed out.
  std::span<std::uint8_t> Next() {
    if (!pending_.empty()) {
      const auto chunk = pending_;
      pending_ = {};
      return chunk;
    }
    const auto count = static_cast<std::size_t>(std::min<std::uint64_t>(buffer_.size(), unread_));
    if (count == 0) return {};
    const auto chunk = buffer_.first(count);
    ReadExactly(file_, next_offset_, chunk);
    next_offset_ += count;
    unread_ -= count;
    return chunk;
  }

  // Asks without fetching, so Inflate can tell cut-off input from corrupt input, and notice
  // leftover input, without another read.
  bool Exhausted() const { return pending_.empty() && unread_ == 0; }

 private:
  ReadableFile& file_;
  std::span<std::uint8_t> buffer_;
  std::span<std::uint8_t> pending_;
  std::uint64_t next_offset_;
  std::uint64_t unread_;
};

// Passes an entry's data on, refusing any byte beyond the declared size before
// it is written, and checks the size and CRC-32 at the end.
class CheckedOutput {
 public:
  CheckedOutput(const ZipEntry& entry, WritableFile& out) : entry_(entry), out_(out) {}

  void Write(std::span<const std::uint8_t> bytes) {
    // written_ never exceeds the declared size, so the subtraction cannot wrap. With 100 bytes
    // declared and 90 written, a chunk of 11 is refused whole, before Append sees it.
    if (bytes.size() > entry_.uncompressed_size - written_) {
      throw ZipError("entry " + Quoted(entry_.name) + " holds more than its declared " +
                     std::to_string(entry_.uncompressed_size) + " bytes");
    }
    crc_ = crc32(crc_, bytes.data(), static_cast<uInt>(bytes.size()));
    out_.Append(bytes);
    written_ += bytes.size();
  }

  // Write has already refused any excess, so a size mismatch found here means too few bytes.
  void Finish() const {
    if (written_ != entry_.uncompressed_size) {
      throw ZipError("entry " + Quoted(entry_.name) + " holds " + std::to_string(written_) +
                     " bytes, not its declared " + std::to_string(entry_.uncompressed_size));
    }
    if (crc_ != entry_.crc32) {
      throw ZipError("entry " + Quoted(entry_.name) + " fails its CRC-32 check");
    }
  }

 private:
  const ZipEntry& entry_;
  WritableFile& out_;
  std::uint64_t written_ = 0;
  uLong crc_ = crc32(0, Z_NULL, 0);
};

// Owns a zlib stream for raw deflate data: the negative window bits tell zlib to expect no header
// and no checksum of its own, which leaves the integrity check to the entry's CRC-32. It is not
// copyable because zlib's state is tied to this one z_stream, and two destructors would end it
// twice.
class RawInflater {
 public:
  RawInflater() {
    const int result = inflateInit2(&stream_, -MAX_WBITS);
    if (result == Z_MEM_ERROR) throw std::bad_alloc();
    if (result != Z_OK) throw ZipError("the inflater cannot start");
  }
  ~RawInflater() { inflateEnd(&stream_); }
  RawInflater(const RawInflater&) = delete;
  RawInflater& operator=(const RawInflater&) = delete;

  z_stream& stream() { return stream_; }

 private:
  // Zeroed before inflateInit2, which reads the allocator fields; null there selects zlib's
  // default allocator.
  z_stream stream_{};
};

// An entry without data gives an empty first chunk and writes nothing; Finish still checks it.
void CopyStored(CompressedSource& source, CheckedOutput& output) {
  for (auto chunk = source.Next(); !chunk.empty(); chunk = source.Next()) {
    output.Write(chunk);
  }
}

void Inflate(const ZipEntry& entry, CompressedSource& source, std::span<std::uint8_t> buffer,
             CheckedOutput& output) {
  RawInflater inflater;
  z_stream& stream = inflater.stream();
  for (;;) {
    // Input is fetched only when zlib has used up the last chunk, because Next may read into the
    // memory that next_in points to.
    if (stream.avail_in == 0) {
      const auto chunk = source.Next();
      stream.next_in = chunk.data();
      stream.avail_in = static_cast<uInt>(chunk.size());
    }
    // Each pass offers the whole output buffer. It must hold at least one byte, or inflate could
    // make no progress; CheckEntrySpans sees to that.
    stream.next_out = buffer.data();
    stream.avail_out = static_cast<uInt>(buffer.size());
    const int result = inflate(&stream, Z_NO_FLUSH);
    const std::size_t produced = buffer.size() - stream.avail_out;
    // Done before the result is looked at, since the call that reports the end of the stream can
    // also deliver the last bytes.
    if (produced > 0) output.Write(buffer.first(produced));
    if (result == Z_STREAM_END) break;
    if (result == Z_OK) continue;
    if (result == Z_MEM_ERROR) throw std::bad_alloc();
    // With free output space, Z_BUF_ERROR means that zlib wanted more input. Cut-off data gets
    // here one pass after its last chunk, when Next returns nothing.
    if (result == Z_BUF_ERROR && stream.avail_in == 0 && source.Exhausted()) {
      throw ZipError("the compressed data of " + Quoted(entry.name) +
                     " ends before its deflate stream does");
    }
    throw ZipError("the compressed data of " + Quoted(entry.name) + " is corrupt" +
                   (stream.msg != nullptr ? std::string(": ") + stream.msg : std::string()));
  }
  // The stream must use exactly the declared compressed size: one that ends after 90 of 100 bytes
  // is refused, even if its output would be right.
  if (stream.avail_in != 0 || !source.Exhausted()) {
    throw ZipError("the deflate stream of " + Quoted(entry.name) +
                   " ends before its compressed size");
  }
}

}  // namespace

ZipReader::ZipReader(ReadableFile& file, LegacyNameDecoder decode_legacy_name) : file_(file) {
  const std::uint64_t file_size = file_.Size();
  if (file_size < kEndRecordSize) {
    throw ZipError("not a ZIP archive: too short for an end-of-central-directory record");
  }

  // The end record is the last thing in the file, followed only by its comment.
  const auto tail_size =
      static_cast<std::size_t>(std::min<std::uint64_t>(file_size, kEndRecordSize + kMaxCommentSize));
  std::vector<std::uint8_t> tail(tail_size);
  const std::uint64_t tail_offset = file_size - tail_size;
  ReadExactly(file_, tail_offset, tail);
  // tail_size stands for "not found", as no record can start there.
  std::size_t found = tail_size;
  // Searches backwards from the last place where a record fits. In a 100-byte file without a
  // comment, at is first 78, and 78 + 22 + 0 equals 100. Demanding that the comment end exactly at
  // the end of the file rules out most chance signatures inside a comment or data.
  for (std::size_t at = tail_size - kEndRecordSize + 1; at-- > 0;) {
    if (Get32(&tail[at]) == kEndRecordSignature &&
        at + kEndRecordSize + Get16(&tail[at + kEndRecordCommentLengthOffset]) == tail_size) {
      found = at;
      break;
    }
  }
  if (found == tail_size) {
    throw ZipError("not a ZIP archive, or truncated: no end-of-central-directory record");
  }
  const std::uint8_t* end_record = &tail[found];
  const std::uint64_t end_record_offset = tail_offset + found;

  // A ZIP64 locator sits directly before the end record, so it is looked for even when no field
  // below holds the ZIP64 marker. The size test keeps the offset from going below zero.
  if (end_record_offset >= kZip64LocatorSize) {
    std::array<std::uint8_t, 4> signature{};
    ReadExactly(file_, end_record_offset - kZip64LocatorSize, signature);
    if (Get32(signature.data()) == kZip64LocatorSignature) {
      throw ZipError("ZIP64 archives are not supported");
    }
  }
  const std::uint16_t disk = Get16(end_record + 4);
  const std::uint16_t directory_disk = Get16(end_record + 6);
  const std::uint16_t entries_on_disk = Get16(end_record + 8);
  const std::uint16_t entry_count = Get16(end_record + 10);
  const std::uint32_t directory_size = Get32(end_record + 12);
  const std::uint32_t directory_offset = Get32(end_record + 16);
  if (disk != 0 || directory_disk != 0) {
    throw ZipError("split (multi-disk) archives are not supported");
  }
  // Tested before the counts are compared, so that a ZIP64 archive is reported as such and not as
  // damaged.
  if (entries_on_disk == kZip64Count || entry_count == kZip64Count ||
      directory_size == kZip64Value || directory_offset == kZip64Value) {
    throw ZipError("ZIP64 archives are not supported");
  }
  if (entries_on_disk != entry_count) {
    throw ZipError("the end record's entry counts disagree");
  }
  // Added in 64 bits, since two 32-bit values could wrap and pass. A gap between the directory and
  // the end record is accepted.
  if (std::uint64_t{directory_offset} + directory_size > end_record_offset) {
    throw ZipError("the central directory lies outside the archive");
  }
  // Bounds the count before memory is reserved for it: 3 entries need at least 138 bytes of
  // directory.
  if (std::uint64_t{entry_count} * kCentralHeaderSize > directory_size) {
    throw ZipError("the central directory is too small for its " + std::to_string(entry_count) +
                   " entries");
  }

  // Fills entries_ and stored_names_, which CheckEntrySpans below needs complete.
  ReadCentralDirectory(directory_offset, directory_size, entry_count, decode_legacy_name);
  directory_offset_ = directory_offset;
  archive_size_ = file_size;
  CheckEntrySpans(directory_offset);
}

// The limit is where the next local header or the directory starts, so unused bytes after the data
// count too: with headers at 0 and 500, the first extent is 0 to 500.
ByteSpan ZipReader::EntryExtent(const ZipEntry& entry) const {
  const EntrySpan& span = SpanOf(entry);
  return {span.local_header_offset, span.limit};
}

void ZipReader::ReadCentralDirectory(std::uint64_t offset, std::uint64_t size, std::size_t count,
                                     const LegacyNameDecoder& decode_legacy_name) {
  DirectoryCursor cursor(file_, offset, size);
  entries_.reserve(count);
  stored_names_.reserve(count);
  for (std::size_t i = 0; i < count; ++i) {
    // Points into the cursor's buffer, so every fixed field is copied out before the next Take can
    // overwrite it.
    const std::uint8_t* header = cursor.Take(kCentralHeaderSize).data();
    if (Get32(header) != kCentralHeaderSignature) {
      throw ZipError("central directory record " + std::to_string(i + 1) + " is damaged");
    }
    ZipEntry entry;
    entry.flags = Get16(header + 8);
    entry.method = Get16(header + 10);
    entry.crc32 = Get32(header + 16);
    const std::uint32_t compressed_size = Get32(header + 20);
    const std::uint32_t uncompressed_size = Get32(header + 24);
    const std::uint16_t name_size = Get16(header + 28);
    const std::uint16_t extra_size = Get16(header + 30);
    const std::uint16_t comment_size = Get16(header + 32);
    const std::uint16_t start_disk = Get16(header + 34);
    const std::uint32_t local_header_offset = Get32(header + 42);
    entry.compressed_size = compressed_size;
    entry.uncompressed_size = uncompressed_size;
    entry.local_header_offset = local_header_offset;

    const auto name_bytes = cursor.Take(name_size);
    std::string stored_name(reinterpret_cast<const char*>(name_bytes.data()), name_bytes.size());
    const auto extra = cursor.Take(extra_size);  // name_bytes is no longer valid
    // The name comes from the first source that applies: the stored bytes if flagged UTF-8, then a
    // matching Unicode path field, then the caller's decoder.
    if ((entry.flags & kFlagUtf8Name) != 0) {
      if (!IsUtf8(stored_name)) {
        throw ZipError("entry name " + Quoted(DecodeCodePage437(stored_name)) +
                       " is marked UTF-8 but is not");
      }
      entry.name = stored_name;
    } else {
      entry.name = UnicodePathFromExtra(
          extra, std::span(reinterpret_cast<const std::uint8_t*>(stored_name.data()),
                           stored_name.size()));
      if (entry.name.empty()) entry.name = decode_legacy_name(stored_name);
    }
    // Has to come before the comment is taken, which may overwrite extra, and after the name is
    // settled, which its error message quotes.
    entry.sha256 = DigestFromExtra(extra, entry.name);
    // The comment is not kept, but taking it moves the cursor to the next record.
    cursor.Take(comment_size);
    entry.is_directory = !entry.name.empty() && entry.name.back() == '/';

    if ((entry.flags & kEncryptionFlags) != 0) {
      throw ZipError("entry " + Quoted(entry.name) + " is encrypted");
    }
    if (entry.method != kMethodStored && entry.method != kMethodDeflated) {
      throw ZipError("entry " + Quoted(entry.name) + " uses compression method " +
                     std::to_string(entry.method) + "; only stored and deflated are supported");
    }
    if (start_disk != 0) {
      throw ZipError("split (multi-disk) archives are not supported");
    }
    if (compressed_size == kZip64Value || uncompressed_size == kZip64Value ||
        local_header_offset == kZip64Value) {
      throw ZipError("ZIP64 archives are not supported");
    }
    if (entry.method == kMethodStored && compressed_size != uncompressed_size) {
      throw ZipError("stored entry " + Quoted(entry.name) + " has differing sizes");
    }
    // Both lists grow together: the same index finds an entry and its stored name bytes, and
    // EntrySpan::index relies on that.
    entries_.push_back(std::move(entry));
    stored_names_.push_back(std::move(stored_name));
  }
  if (!cursor.AtEnd()) {
    throw ZipError("the central directory holds more than its " + std::to_string(count) +
                   " entries");
  }
}

// Orders the entries by offset and ends each span where the next begins. An entry at 0 with a
// 5-byte name and 100 compressed bytes needs 135 bytes, so a neighbour at 120 is an overlap. Two
// entries at one offset fail too, as the first is left with an empty span; offsets are therefore
// unique afterwards, as SpanOf's search expects.
void ZipReader::CheckEntrySpans(std::uint64_t directory_offset) {
  spans_.reserve(entries_.size());
  for (std::size_t i = 0; i < entries_.size(); ++i) {
    spans_.push_back({entries_[i].local_header_offset, directory_offset, i});
  }
  std::sort(spans_.begin(), spans_.end(), [](const EntrySpan& a, const EntrySpan& b) {
    return a.local_header_offset < b.local_header_offset;
  });
  for (std::size_t i = 0; i < spans_.size(); ++i) {
    if (i + 1 < spans_.size()) spans_[i].limit = spans_[i + 1].local_header_offset;
    const ZipEntry& entry = entries_[spans_[i].index];
    // The local header repeats the name, so this is the least the entry needs.
    const std::uint64_t least_end = entry.local_header_offset + kLocalHeaderSize +
                                    stored_names_[spans_[i].index].size() + entry.compressed_size;
    if (least_end > spans_[i].limit) {
      // The last span ends at the directory, so past this test the span has a successor and i + 1
      // is a valid index.
      if (spans_[i].limit == directory_offset) {
        throw ZipError("the data of entry " + Quoted(entry.name) + " lies outside the archive");
      }
      throw ZipError("entries " + Quoted(entry.name) + " and " +
                     Quoted(entries_[spans_[i + 1].index].name) + " overlap");
    }
    // Takes the largest span, capped at the constant: if the longest is 4000 bytes, so is the
    // buffer. The check above ensures that the limit is not below the offset.
    input_buffer_size_ = static_cast<std::size_t>(std::max<std::uint64_t>(
        input_buffer_size_,
        std::min<std::uint64_t>(kInputBufferSize, spans_[i].limit - entry.local_header_offset)));
    output_buffer_size_ = static_cast<std::size_t>(std::max<std::uint64_t>(
        output_buffer_size_, std::min<std::uint64_t>(kOutputBufferSize, entry.uncompressed_size)));
  }
  // Even an entry declared empty needs room to show that it holds more.
  output_buffer_size_ = std::max<std::size_t>(output_buffer_size_, 1);
}

// Finds the entry by value, not by address, so a copy of one from entries() works as well. The
// digest and is_directory are not compared.
const ZipReader::EntrySpan& ZipReader::SpanOf(const ZipEntry& entry) const {
  const auto found = std::lower_bound(
      spans_.begin(), spans_.end(), entry.local_header_offset,
      [](const EntrySpan& span, std::uint64_t offset) { return span.local_header_offset < offset; });
  if (found != spans_.end() && found->local_header_offset == entry.local_header_offset) {
    const ZipEntry& own = entries_[found->index];
    if (own.name == entry.name && own.flags == entry.flags && own.method == entry.method &&
        own.crc32 == entry.crc32 && own.compressed_size == entry.compressed_size &&
        own.uncompressed_size == entry.uncompressed_size) {
      return *found;
    }
  }
  throw std::invalid_argument("zip: " + Quoted(entry.name) + " is not an entry of this archive");
}

void ZipReader::Extract(const ZipEntry& requested, WritableFile& out) {
  const EntrySpan& span = SpanOf(requested);
  // From here on the reader's own record is used, not the caller's.
  const ZipEntry& entry = entries_[span.index];
  const std::string& stored_name = stored_names_[span.index];
  // Every span holds at least a 30-byte header, so an empty buffer can only mean that none has
  // been allocated yet.
  if (input_buffer_.empty()) {
    input_buffer_.resize(input_buffer_size_);
    output_buffer_.resize(output_buffer_size_);
  }

  // One read brings in the local header and, for a small entry, all its data.
  const auto first_read = static_cast<std::size_t>(
      std::min<std::uint64_t>(span.limit - entry.local_header_offset, input_buffer_.size()));
  const std::span<std::uint8_t> read_bytes(input_buffer_.data(), first_read);
  // The span and the buffer both have room for the fixed header and the stored name, so the header
  // fields and the name comparison below stay within the bytes read.
  ReadExactly(file_, entry.local_header_offset, read_bytes);
  const std::uint8_t* header = read_bytes.data();
  if (Get32(header) != kLocalHeaderSignature) {
    throw ZipError("the local header of " + Quoted(entry.name) + " is missing");
  }
  const std::uint16_t local_flags = Get16(header + 6);
  const std::uint16_t local_method = Get16(header + 8);
  const std::uint16_t name_size = Get16(header + 26);
  const std::uint16_t extra_size = Get16(header + 28);
  const auto disagrees = [&](const char* what) {
    return ZipError("the local header of " + Quoted(entry.name) +
                    " disagrees with the central directory (" + what + ")");
  };
  if ((local_flags & kEncryptionFlags) != 0) throw disagrees("encryption");
  if (local_method != entry.method) throw disagrees("method");
  if (name_size != stored_name.size() ||
      std::memcmp(header + kLocalHeaderSize, stored_name.data(), name_size) != 0) {
    throw disagrees("name");
  }
  // With this flag the writer may not have known the CRC and sizes when it wrote the header, so
  // they are not compared here but in the descriptor after the data.
  const bool has_descriptor = (local_flags & kFlagDataDescriptor) != 0;
  if (!has_descriptor &&
      (Get32(header + 14) != entry.crc32 || Get32(header + 18) != entry.compressed_size ||
       Get32(header + 22) != entry.uncompressed_size)) {
    throw disagrees("CRC-32 or sizes");
  }

  // The local extra field may differ in length from the central one, so the data can be located
  // only now. A header at 1000 with an 8-byte name and 28 extra bytes puts the data at 1066.
  const std::uint64_t header_size = kLocalHeaderSize + name_size + extra_size;
  const std::uint64_t data_offset = entry.local_header_offset + header_size;
  const std::uint64_t data_end = data_offset + entry.compressed_size;
  // CheckEntrySpans could not count the local extra field, so the end is checked again with it
  // included.
  if (data_end > span.limit) {
    throw ZipError("the data of entry " + Quoted(entry.name) + " runs past its space");
  }
  std::span<std::uint8_t> already_read;
  // The first read may also hold a descriptor or unused bytes, so the part passed on is cut to the
  // compressed size. With 300 bytes read, a 66-byte header and 200 compressed bytes, it is 200 of
  // the remaining 234.
  if (header_size < first_read) {
    already_read = read_bytes.subspan(
        static_cast<std::size_t>(header_size),
        static_cast<std::size_t>(
            std::min<std::uint64_t>(first_read - header_size, entry.compressed_size)));
  }
  CompressedSource source(file_, input_buffer_, already_read, data_offset + already_read.size(),
                          entry.compressed_size - already_read.size());
  CheckedOutput output(entry, out);
  if (entry.method == kMethodStored) {
    CopyStored(source, output);
  } else {
    Inflate(entry, source, output_buffer_, output);
  }
  // By now the data has gone to out. When this or the descriptor check throws, out keeps what was
  // appended, and the caller has to discard it.
  output.Finish();
  if (has_descriptor) CheckDataDescriptor(entry, data_end, span.limit);
}

// A data descriptor may start with a signature, and a streaming writer that
// could not rule out ZIP64 sizes may have written them in 8 bytes.
void ZipReader::CheckDataDescriptor(const ZipEntry& entry, std::uint64_t offset,
                                    std::uint64_t limit) {
  std::array<std::uint8_t, 24> bytes{};
  // The space after the data may be shorter than the longest form: 4 bytes of signature, 4 of CRC
  // and two 8-byte sizes.
  const auto available = static_cast<std::size_t>(std::min<std::uint64_t>(limit - offset, 24));
  ReadExactly(file_, offset, std::span(bytes.data(), available));
  const auto matches = [&](std::size_t at, std::size_t size_width) {
    // The length test comes first, so a form that does not fit is ruled out before its bytes are
    // read. Starting at 4 with 8-byte sizes takes all 24; starting at 0 with 4-byte sizes takes
    // 12.
    if (available < at + 4 + 2 * size_width || Get32(&bytes[at]) != entry.crc32) return false;
    const std::uint8_t* sizes = &bytes[at + 4];
    if (size_width == 4) {
      return Get32(sizes) == entry.compressed_size && Get32(sizes + 4) == entry.uncompressed_size;
    }
    return Get64(sizes) == entry.compressed_size && Get64(sizes + 8) == entry.uncompressed_size;
  };
  const bool signed_descriptor = available >= 4 && Get32(bytes.data()) == kDataDescriptorSignature;
  // The unsigned forms are tried even when the signature is present, because a CRC can happen to
  // have that same value.
  if ((signed_descriptor && (matches(4, 4) || matches(4, 8))) || matches(0, 4) || matches(0, 8)) {
    return;
  }
  throw ZipError("the data descriptor of " + Quoted(entry.name) +
                 " disagrees with the central directory");
}

std::uint32_t ContinueCrc32(std::uint32_t crc, std::span<const std::uint8_t> bytes) {
  return static_cast<std::uint32_t>(crc32(crc, bytes.data(), static_cast<uInt>(bytes.size())));
}

// Compares the size first, so a file of the wrong length is not read at all.
bool FileHasSizeAndCrc32(ReadableFile& file, std::uint64_t size, std::uint32_t crc32) {
  if (file.Size() != size) return false;
  // The extra byte gives an empty file a buffer that is not empty, and lets a read run past size:
  // with size 10, up to 11 bytes are asked for, so a file that has grown since Size() is noticed.
  std::vector<std::uint8_t> buffer(static_cast<std::size_t>(std::min<std::uint64_t>(size, 1 << 16)) + 1);
  std::uint32_t crc = 0;
  std::uint64_t offset = 0;
  for (;;) {
    // Short reads are fine here, unlike in ReadExactly; only a read of nothing ends the loop.
    const std::size_t read = file.ReadAt(offset, buffer);
    if (read == 0) break;
    // The parameter crc32 hides zlib's function of that name, so the call goes through
    // ContinueCrc32.
    crc = ContinueCrc32(crc, std::span(buffer.data(), read));
    offset += read;
    if (offset > size) return false;
  }
  return offset == size && crc == crc32;
}

}  // namespace tuvelu
