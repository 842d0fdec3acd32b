/*
 * Checks ZipReader on two kinds of archive: those made beforehand on disk, each with an .expected
 * list beside it, and those BuildArchive makes in memory. A test wraps the bytes in a
 * ReadableFile, constructs the reader, which already checks the central directory, and then
 * extracts entries into a sink that keeps, measures or compares what arrives. Many malformed
 * archives start as well-formed ones and are then cut short or changed at the offsets BuiltArchive
 * reports. Refusals are told apart by when they come, at construction or in Extract, and by part
 * of the error's text.
 */
#include "package/zip_reader.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <set>
#include <sstream>

#include "zip/test_files.h"
#include "zip/zip_builder.h"

namespace tuvelu {
namespace {

using test::BuildArchive;
using test::BuiltArchive;
using test::BytesFile;
using test::CollectingFile;
using test::DescriptorForm;
using test::DiskFile;
using test::TestEntry;
namespace central = test::central;
namespace local = test::local;
namespace end_record = test::end_record;

// Each call collects into a fresh file, so contents of different entries never mix. An error from
// Extract passes through to the test.
std::string Extracted(ZipReader& reader, const ZipEntry& entry) {
  CollectingFile out;
  reader.Extract(entry, out);
  return out.Text();
}

std::string FromHex(const std::string& hex) {
  std::string bytes;
  // Two digits make one byte, so "6162" gives "ab". A digit left over at the end is ignored, and
  // an empty string gives an empty one.
  for (std::size_t i = 0; i + 1 < hex.size(); i += 2) {
    bytes += static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16));
  }
  return bytes;
}

// A Unicode path extra field for `legacy`, its CRC-32 spoilt when `stale`.
std::string UnicodePathExtra(std::string_view legacy, std::string_view utf8, bool stale) {
  // The field is a version byte, the CRC-32 of the legacy name with its low byte first, then the
  // UTF-8 name. The CRC ties the field to the name in the header; flipping its lowest bit is
  // enough to make it stale.
  std::string field = "\x01";
  const std::uint32_t crc = test::Crc32(legacy) ^ (stale ? 1u : 0u);
  for (int shift = 0; shift < 32; shift += 8) field += static_cast<char>(crc >> shift);
  field += utf8;
  std::string extra = "\x75\x70";
  // The size goes into one byte with a zero high byte, which holds for fields up to 255 bytes, or
  // UTF-8 names up to 250. For "mañana2.txt" it is 1 + 4 + 12 = 17.
  extra += static_cast<char>(field.size());
  extra += '\0';
  return extra + field;
}

std::string ReadWholeFile(const std::filesystem::path& path) {
  // Binary mode keeps line endings as they are on disk, since the result is compared byte for byte
  // with extracted content.
  std::ifstream in(path, std::ios::binary);
  if (!in) throw std::runtime_error("cannot open " + path.string());
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// ---------------------------------------------------------------- tool-made archives

struct Expected {
  std::set<std::string> expect;                // properties the archive must show
  std::map<std::string, std::string> files;    // name -> content file
  std::set<std::string> directories;
};

// Reads lines of the forms "expect PROPERTY", "D NAME" and "F NAME SOURCE", where names and
// sources are in hex. The hex keeps blanks and non-ASCII bytes whole, as the fields are split at
// white space. Lines of another kind are skipped.
Expected ReadExpected(const std::filesystem::path& path) {
  std::ifstream in(path);
  if (!in) {
    throw std::runtime_error("missing " + path.string() +
                             "; the ctest fixture zip_make_archives makes it (or run "
                             "tests/zip/make_archives.py " TUVELU_ZIP_ARCHIVES ")");
  }
  Expected expected;
  std::string line;
  while (std::getline(in, line)) {
    std::istringstream fields(line);
    std::string kind, first, second;
    fields >> kind >> first >> second;
    if (kind == "expect") {
      expected.expect.insert(first);
    } else if (kind == "D") {
      expected.directories.insert(FromHex(first));
    } else if (kind == "F") {
      expected.files[FromHex(first)] = FromHex(second);
    }
  }
  return expected;
}

class ToolArchive : public testing::TestWithParam<const char*> {};

TEST_P(ToolArchive, ListsAndExtractsExactlyWhatTheToolWasGiven) {
  const std::filesystem::path directory = TUVELU_ZIP_ARCHIVES;
  const Expected expected = ReadExpected(directory / (std::string(GetParam()) + ".expected"));
  DiskFile file((directory / (std::string(GetParam()) + ".zip")).string());
  ZipReader reader(file);

  std::set<std::string> files, directories, seen;
  bool stored = false, deflated = false, descriptor = false, utf8_flag = false, legacy = false;
  for (const ZipEntry& entry : reader.entries()) {
    // The sets below would merge a name listed twice, so duplicates have to be caught here.
    EXPECT_TRUE(seen.insert(entry.name).second) << "listed twice: " << entry.name;
    EXPECT_EQ(entry.is_directory, entry.name.ends_with('/')) << entry.name;
    const std::string content = Extracted(reader, entry);
    if (entry.is_directory) {
      directories.insert(entry.name);
      EXPECT_EQ(content, "") << entry.name;
    } else {
      files.insert(entry.name);
      // A name that was not expected has nothing to compare with; the comparison of the whole sets
      // after the loop reports it.
      const auto source = expected.files.find(entry.name);
      if (source != expected.files.end()) {
        // Comparing inside EXPECT_TRUE keeps a failure from printing both contents, which can be
        // megabytes long.
        EXPECT_TRUE(content == ReadWholeFile(directory / source->second))
            << "content differs: " << entry.name;
      }
    }
    // Empty entries and directories do not count towards either method, because they say nothing
    // about how the archive's real content was packed.
    stored |= entry.method == 0 && entry.uncompressed_size > 0;
    deflated |= entry.method == 8 && entry.uncompressed_size > 0;
    descriptor |= (entry.flags & 0x0008) != 0;
    // The cast matters where char is signed: a byte such as 0xC3 would be negative there and pass
    // as ASCII.
    const bool ascii = std::all_of(entry.name.begin(), entry.name.end(),
                                   [](char c) { return static_cast<unsigned char>(c) < 0x80; });
    // An ASCII name reads the same with or without the UTF-8 flag, so it is evidence for neither
    // kind of name.
    utf8_flag |= (entry.flags & 0x0800) != 0 && !ascii;
    legacy |= (entry.flags & 0x0800) == 0 && !ascii;
  }
  std::set<std::string> expected_files;
  for (const auto& [name, source] : expected.files) expected_files.insert(name);
  EXPECT_EQ(files, expected_files);
  EXPECT_EQ(directories, expected.directories);
  // Equality checks both directions: a property the list names must occur, and one it leaves out
  // must not. This keeps an archive from silently ceasing to cover what it was made for.
  EXPECT_EQ(stored, expected.expect.contains("stored"));
  EXPECT_EQ(deflated, expected.expect.contains("deflated"));
  EXPECT_EQ(descriptor, expected.expect.contains("descriptor"));
  EXPECT_EQ(utf8_flag, expected.expect.contains("utf8-flag"));
  EXPECT_EQ(legacy, expected.expect.contains("legacy-name"));
}

INSTANTIATE_TEST_SUITE_P(Tools, ToolArchive,
                         testing::Values("python_stored", "python_deflated", "python_streamed",
                                         "infozip", "infozip_streamed", "bsdtar",
                                         "bsdtar_stored", "7z", "7z_stored", "legacy_names",
                                         "empty"),
                         [](const testing::TestParamInfo<const char*>& param) {
                           // The archive's base name becomes the test's name, so it may hold only
                           // letters, digits and underscores, as googletest requires.
                           return std::string(param.param);
                         });

// Reads and writes happen in fixed-size pieces, however large the entry.
class RecordingFile : public ReadableFile {
 public:
  explicit RecordingFile(ReadableFile& file) : file_(file) {}
  std::uint64_t Size() override { return file_.Size(); }
  std::size_t ReadAt(std::uint64_t offset, std::span<std::uint8_t> buffer) override {
    // The size asked for is recorded, not the count returned, so an oversized buffer shows even
    // when the file ends early.
    largest_read = std::max(largest_read, buffer.size());
    return file_.ReadAt(offset, buffer);
  }
  std::size_t largest_read = 0;

 private:
  ReadableFile& file_;
};

// Drops the bytes and keeps their measures, so that large entries can be extracted without holding
// them in memory. The measures run on over all entries extracted into the same sink.
class RecordingSink : public WritableFile {
 public:
  void Append(std::span<const std::uint8_t> bytes) override {
    largest_append = std::max(largest_append, bytes.size());
    total += bytes.size();
  }
  void Close() override {}
  std::size_t largest_append = 0;
  std::uint64_t total = 0;
};

TEST(ZipStreaming, LargeEntriesPassThroughBoundedBuffers) {
  constexpr std::size_t kBound = 512 * 1024;
  for (const char* name : {"python_stored", "python_deflated"}) {
    DiskFile disk(std::string(TUVELU_ZIP_ARCHIVES) + "/" + name + ".zip");
    RecordingFile file(disk);
    ZipReader reader(file);
    std::uint64_t largest_entry = 0;
    RecordingSink sink;
    for (const ZipEntry& entry : reader.entries()) {
      largest_entry = std::max(largest_entry, entry.uncompressed_size);
      reader.Extract(entry, sink);
    }
    // Without an entry over 2 MiB, four times the bound, the two checks below could pass simply
    // because everything was small.
    EXPECT_GT(largest_entry, 4 * kBound) << name;
    EXPECT_LE(file.largest_read, kBound) << name;
    EXPECT_LE(sink.largest_append, kBound) << name;
  }
}

// ---------------------------------------------------------------- hand-made archives

const std::string kText = [] {
  // The lines are 24 to 26 bytes long and 5090 bytes together. The repetition lets deflate shrink
  // them, while the changing numbers leave a stream long enough for the case that flips its byte
  // 20.
  std::string text;
  for (int i = 0; i < 200; ++i) text += "Tuvel " + std::to_string(i) + " actualizaciones\n";
  return text;
}();

// The damage cases rely on this order: index 0 is the deflated entry and index 1 the stored one,
// whose 12 bytes lie in the archive unchanged.
std::vector<TestEntry> TwoEntries() {
  return {TestEntry("a.txt", kText), TestEntry("b.bin", "stored bytes", 0)};
}

TEST(ZipValid, EmptyArchiveHasNoEntries) {
  BuiltArchive archive = BuildArchive({});
  BytesFile file(archive.bytes);
  EXPECT_TRUE(ZipReader(file).entries().empty());
}

TEST(ZipValid, ReportsEveryFieldOfTheCentralDirectory) {
  BuiltArchive archive = BuildArchive(TwoEntries());
  BytesFile file(archive.bytes);
  ZipReader reader(file);
  ASSERT_EQ(reader.entries().size(), 2u);
  const ZipEntry& a = reader.entries()[0];
  EXPECT_EQ(a.name, "a.txt");
  EXPECT_EQ(a.method, 8);
  EXPECT_EQ(a.crc32, test::Crc32(kText));
  EXPECT_EQ(a.uncompressed_size, kText.size());
  // With neither padding nor a descriptor after it, the first entry's data runs right up to the
  // second local header.
  EXPECT_EQ(a.compressed_size, archive.local_headers[1] - archive.data[0]);
  EXPECT_EQ(a.local_header_offset, 0u);
  const ZipEntry& b = reader.entries()[1];
  EXPECT_EQ(b.method, 0);
  EXPECT_EQ(b.local_header_offset, archive.local_headers[1]);
  EXPECT_EQ(Extracted(reader, a), kText);
  EXPECT_EQ(Extracted(reader, b), "stored bytes");

  // Extract takes entries as the reader listed them. A changed copy is a mistake of the caller,
  // not of the archive, hence std::invalid_argument and not ZipError.
  ZipEntry altered = b;
  altered.uncompressed_size = 1;
  CollectingFile out;
  EXPECT_THROW(reader.Extract(altered, out), std::invalid_argument);
}

// Names come out exactly as stored; refusing dangerous ones is the installer's
// decision.
TEST(ZipValid, ReportsNamesFaithfully) {
  const auto with = [](TestEntry entry, std::uint16_t flags, std::string extra) {
    entry.flags = flags;
    entry.extra = std::move(extra);
    return entry;
  };
  struct Case {
    TestEntry entry;
    std::string name;
    bool is_directory;
  };
  // Literals such as "ma\xa4" "ana.txt" are split because the hex escape would otherwise take in
  // the following "a". Bytes A4 and 84 are ñ and ä in DOS code pages 437 and 850. In the last case
  // the CRC does not match, so "otro.txt" is ignored and the header's own name is decoded.
  const std::vector<Case> cases = {
      {TestEntry("../x"), "../x", false},
      {TestEntry("/etc/absoluto"), "/etc/absoluto", false},
      {TestEntry("C:\\Windows\\x.txt"), "C:\\Windows\\x.txt", false},
      {TestEntry("carpeta/", "", 0), "carpeta/", true},
      {TestEntry("carpeta/dentro.txt"), "carpeta/dentro.txt", false},
      {TestEntry("ma\xa4" "ana.txt"), "ma\u00f1ana.txt", false},
      {with(TestEntry("a\xc3\xb1o.txt"), 0x0800, ""), "a\u00f1o.txt", false},
      {with(TestEntry("ma\xa4" "ana2.txt"), 0,
            UnicodePathExtra("ma\xa4" "ana2.txt", "ma\u00f1ana2.txt", false)),
       "ma\u00f1ana2.txt", false},
      {with(TestEntry("a\x84o.txt"), 0, UnicodePathExtra("a\x84o.txt", "otro.txt", true)),
       "a\u00e4o.txt", false},
  };
  for (const Case& c : cases) {
    TestEntry entry = c.entry;
    entry.data = entry.name.ends_with('/') ? "" : "x";
    BuiltArchive archive = BuildArchive({entry});
    BytesFile file(archive.bytes);
    ZipReader reader(file);
    // Stops the test before entries()[0] would index an empty list.
    ASSERT_EQ(reader.entries().size(), 1u);
    EXPECT_EQ(reader.entries()[0].name, c.name);
    EXPECT_EQ(reader.entries()[0].is_directory, c.is_directory) << c.name;
    EXPECT_EQ(Extracted(reader, reader.entries()[0]), entry.data) << c.name;
  }
}

// The caller's decoder reads every name without the UTF-8 flag or a matching
// Unicode path field, and no other.
TEST(ZipValid, LegacyNamesGoThroughTheGivenDecoder) {
  TestEntry flagged("a\xc3\xb1o.txt", "x");
  flagged.flags = 0x0800;
  TestEntry with_unicode_path("ma\xa4" "ana2.txt", "x");
  with_unicode_path.extra = UnicodePathExtra("ma\xa4" "ana2.txt", "ma\u00f1ana2.txt", false);
  TestEntry with_stale_unicode_path("a\x84o.txt", "x");
  with_stale_unicode_path.extra = UnicodePathExtra("a\x84o.txt", "otro.txt", true);
  const BuiltArchive archive =
      BuildArchive({TestEntry("ma\xa4" "ana.txt", "x"), flagged, with_unicode_path,
                    with_stale_unicode_path, TestEntry("plain.txt", "x")});
  BytesFile file(archive.bytes);
  std::vector<std::string> decoded;
  // The angle brackets mark each name that went through the decoder, and the list keeps the raw
  // bytes it was given. Even the plain ASCII name is expected to pass through it.
  ZipReader reader(file, [&decoded](std::string_view bytes) {
    decoded.emplace_back(bytes);
    return "<" + std::string(bytes) + ">";
  });
  std::vector<std::string> names;
  for (const ZipEntry& entry : reader.entries()) names.push_back(entry.name);
  EXPECT_EQ(names, (std::vector<std::string>{"<ma\xa4" "ana.txt>", "a\u00f1o.txt",
                                              "ma\u00f1ana2.txt", "<a\x84o.txt>", "<plain.txt>"}));
  EXPECT_EQ(decoded, (std::vector<std::string>{"ma\xa4" "ana.txt", "a\x84o.txt", "plain.txt"}));
  // The listed name now differs from the bytes in the local header, and extraction must still
  // accept the entry.
  EXPECT_EQ(Extracted(reader, reader.entries()[0]), "x");
}

TEST(ZipValid, ReadsEveryDataDescriptorForm) {
  // Three forms with two methods make six archives. The second entry follows the descriptor
  // directly, so its local header bounds the space the descriptor can take.
  for (auto form : {DescriptorForm::kSigned, DescriptorForm::kUnsigned, DescriptorForm::kSigned64}) {
    for (std::uint16_t method : {0, 8}) {
      std::vector<TestEntry> entries = TwoEntries();
      entries[0].method = method;
      entries[0].descriptor = form;
      BuiltArchive archive = BuildArchive(entries);
      BytesFile file(archive.bytes);
      ZipReader reader(file);
      EXPECT_EQ(Extracted(reader, reader.entries()[0]), kText);
    }
  }
}

TEST(ZipValid, FindsTheEndRecordBehindAComment) {
  // The second comment holds the end record's signature, which a search from the back meets first,
  // but the 11 bytes from there cannot hold a 22-byte record. The third is the longest a 16-bit
  // size allows and puts the real record 65557 bytes before the end.
  for (const std::string& comment :
       {std::string("Paquete de actualizaci\xf3n"), std::string("PK\x05\x06 within"),
        std::string(65535, 'c')}) {
    BuiltArchive archive = BuildArchive(TwoEntries(), comment);
    BytesFile file(archive.bytes);
    ZipReader reader(file);
    ASSERT_EQ(reader.entries().size(), 2u);
    EXPECT_EQ(Extracted(reader, reader.entries()[1]), "stored bytes");
  }
}

TEST(ZipMalformed, EveryTruncationIsRefused) {
  const BuiltArchive archive = BuildArchive(TwoEntries(), "comentario");
  // Even the mildest cut, one byte, leaves 9 of the 10 comment bytes promised by the end record.
  for (std::size_t size = 0; size < archive.bytes.size(); ++size) {
    BytesFile file(std::span(archive.bytes).first(size));
    // Braces are needed here: as a statement, ZipReader(file) would declare a new variable named
    // file.
    EXPECT_THROW(ZipReader{file}, ZipError) << "truncated to " << size;
  }
}

// A kOpen case must not get past the constructor; a kExtract case is meant to open and be refused
// in Extract.
enum class Stage { kOpen, kExtract };

// An empty `entries` stands for TwoEntries(), but `damage` is called for each case and so must be
// set, if only to do nothing.
struct BadCase {
  const char* what;
  std::function<std::vector<TestEntry>()> entries;
  std::function<void(BuiltArchive&)> damage;
  Stage stage;
  std::string message;  // part of the error's text
};

TEST(ZipMalformed, DamagedArchivesAreRefused) {
  const auto flags_or = [](std::uint16_t bits) {
    return [bits](BuiltArchive& a) {
      // Both headers get the same flags, so that the bits themselves are tested and not a
      // disagreement between the headers.
      a.PutBoth16(0, local::kFlags, central::kFlags,
                  static_cast<std::uint16_t>(a.Get16(a.central_headers[0] + central::kFlags) | bits));
    };
  };
  const auto with_padding = [] {
    std::vector<TestEntry> entries = TwoEntries();
    entries[0].padding = "junk";
    return entries;
  };
  const auto with_descriptor = [] {
    std::vector<TestEntry> entries = TwoEntries();
    // The signed form puts four signature bytes before the CRC-32, which is why the case using
    // this flips the byte at offset 4.
    entries[0].descriptor = DescriptorForm::kSigned;
    return entries;
  };
  const std::vector<BadCase> cases = {
      {"not an archive", {}, [](BuiltArchive& a) { a.bytes.assign(100, 'x'); }, Stage::kOpen,
       "no end-of-central-directory record"},
      {"comment size past the end", {},
       [](BuiltArchive& a) { a.Put16(a.end + end_record::kCommentSize, 3); }, Stage::kOpen,
       "no end-of-central-directory record"},
      {"encrypted", {}, flags_or(0x0001), Stage::kOpen, "'a.txt' is encrypted"},
      {"strong encryption", {}, flags_or(0x0040), Stage::kOpen, "'a.txt' is encrypted"},
      {"unsupported method", {},
       [](BuiltArchive& a) { a.PutBoth16(0, local::kMethod, central::kMethod, 12); }, Stage::kOpen,
       "compression method 12"},
      {"ZIP64 size marker", {},
       [](BuiltArchive& a) { a.Put32(a.central_headers[0] + central::kUncompressed, 0xFFFFFFFF); },
       Stage::kOpen, "ZIP64"},
      {"ZIP64 count marker", {},
       [](BuiltArchive& a) {
         // Both counts change together here and in the cases below, as unequal counts are refused
         // for a reason of their own.
         a.Put16(a.end + end_record::kEntries, 0xFFFF);
         a.Put16(a.end + end_record::kEntriesOnDisk, 0xFFFF);
       },
       Stage::kOpen, "ZIP64"},
      {"ZIP64 locator", {},
       [](BuiltArchive& a) {
         // The locator sits directly before the end record, behind the directory, so the
         // directory's recorded offset stays right.
         const std::uint8_t locator[20] = {0x50, 0x4b, 0x06, 0x07};
         a.bytes.insert(a.bytes.begin() + static_cast<std::ptrdiff_t>(a.end), std::begin(locator),
                        std::end(locator));
       },
       Stage::kOpen, "ZIP64"},
      {"second disk", {}, [](BuiltArchive& a) { a.Put16(a.end + end_record::kDisk, 1); },
       Stage::kOpen, "multi-disk"},
      {"entry on another disk", {},
       [](BuiltArchive& a) { a.Put16(a.central_headers[1] + central::kDiskStart, 1); },
       Stage::kOpen, "multi-disk"},
      {"counts disagree", {},
       [](BuiltArchive& a) { a.Put16(a.end + end_record::kEntriesOnDisk, 1); }, Stage::kOpen,
       "entry counts disagree"},
      {"more entries than records", {},
       [](BuiltArchive& a) {
         // Three records need at least 3 * 46 = 138 bytes, more than the two present take up with
         // their five-byte names.
         a.Put16(a.end + end_record::kEntries, 3);
         a.Put16(a.end + end_record::kEntriesOnDisk, 3);
       },
       Stage::kOpen, "too small for its 3 entries"},
      {"fewer entries than records", {},
       [](BuiltArchive& a) {
         a.Put16(a.end + end_record::kEntries, 1);
         a.Put16(a.end + end_record::kEntriesOnDisk, 1);
       },
       Stage::kOpen, "holds more than its 1 entries"},
      {"directory past the end record", {},
       [](BuiltArchive& a) {
         // The directory ends where the end record begins, so moving its start by one byte makes
         // it reach into that record.
         a.Put32(a.end + end_record::kDirectoryOffset,
                 a.Get32(a.end + end_record::kDirectoryOffset) + 1);
       },
       Stage::kOpen, "central directory lies outside"},
      {"directory record damaged", {},
       [](BuiltArchive& a) { a.bytes[a.central_headers[1] + central::kSignature + 3] = 9; },
       Stage::kOpen, "record 2 is damaged"},
      {"data outside the archive", {},
       [](BuiltArchive& a) {
         // The entry is stored, so both of its sizes must grow alike; otherwise it would be
         // refused for differing sizes instead.
         a.PutBoth32(1, local::kCompressed, central::kCompressed, 0x10000000);
         a.PutBoth32(1, local::kUncompressed, central::kUncompressed, 0x10000000);
       },
       Stage::kOpen, "'b.bin' lies outside the archive"},
      {"entries share their data", {},
       [](BuiltArchive& a) { a.Put32(a.central_headers[1] + central::kLocalOffset, 0); },
       Stage::kOpen, "overlap"},
      {"name marked UTF-8 but not UTF-8",
       [] {
         // F1 opens a four-byte UTF-8 sequence, and the "o" after it cannot continue one.
         TestEntry entry("a\xf1o.txt", "x");
         entry.flags = 0x0800;
         return std::vector<TestEntry>{entry};
       },
       [](BuiltArchive&) {}, Stage::kOpen, "is marked UTF-8 but is not"},
      {"stored sizes differ", {},
       [](BuiltArchive& a) { a.Put32(a.central_headers[1] + central::kUncompressed, 5); },
       Stage::kOpen, "differing sizes"},

      {"flipped byte in deflate data", {},
       [](BuiltArchive& a) { a.bytes[a.data[0] + 20] ^= 0xFF; }, Stage::kExtract, "'a.txt'"},
      {"wrong CRC-32", {},
       [](BuiltArchive& a) {
         // With the same wrong value in both headers the comparison between them passes, and the
         // mismatch shows once the data has been inflated.
         a.PutBoth32(0, local::kCrc, central::kCrc, a.Get32(a.central_headers[0] + central::kCrc) ^ 1);
       },
       Stage::kExtract, "fails its CRC-32 check"},
      {"flipped byte in stored data", {}, [](BuiltArchive& a) { a.bytes[a.data[1] + 3] ^= 1; },
       Stage::kExtract, "'b.bin' fails its CRC-32 check"},
      {"local CRC-32 disagrees", {},
       [](BuiltArchive& a) { a.Put32(a.local_headers[0] + local::kCrc, 1); }, Stage::kExtract,
       "disagrees with the central directory (CRC-32 or sizes)"},
      {"local header missing", {}, [](BuiltArchive& a) { a.bytes[a.local_headers[0]] = 'Q'; },
       Stage::kExtract, "local header of 'a.txt' is missing"},
      {"local name differs", {},
       [](BuiltArchive& a) { a.bytes[a.local_headers[0] + local::kName] = 'A'; }, Stage::kExtract,
       "(name)"},
      {"local method differs", {},
       [](BuiltArchive& a) { a.Put16(a.local_headers[0] + local::kMethod, 0); }, Stage::kExtract,
       "(method)"},
      {"local encryption flag", {},
       [](BuiltArchive& a) { a.Put16(a.local_headers[0] + local::kFlags, 1); }, Stage::kExtract,
       "(encryption)"},
      {"declared size too large", {},
       [](BuiltArchive& a) {
         // The stream yields 5090 bytes against 5091 declared here, and against 5089 in the next
         // case.
         a.PutBoth32(0, local::kUncompressed, central::kUncompressed,
                     static_cast<std::uint32_t>(kText.size() + 1));
       },
       Stage::kExtract, "not its declared"},
      {"declared size too small", {},
       [](BuiltArchive& a) {
         a.PutBoth32(0, local::kUncompressed, central::kUncompressed,
                     static_cast<std::uint32_t>(kText.size() - 1));
       },
       Stage::kExtract, "more than its declared"},
      {"deflate stream ends early", with_padding, [](BuiltArchive&) {}, Stage::kExtract,
       "ends before its compressed size"},
      {"compressed size cuts the deflate stream", {},
       [](BuiltArchive& a) {
         a.PutBoth32(0, local::kCompressed, central::kCompressed,
                     a.Get32(a.central_headers[0] + central::kCompressed) - 1);
       },
       Stage::kExtract, "ends before its deflate stream does"},
      {"data descriptor disagrees", with_descriptor,
       [](BuiltArchive& a) { a.bytes[a.descriptors[0] + 4] ^= 1; }, Stage::kExtract,
       "data descriptor of 'a.txt'"},
      {"extra field runs past the entry's space", {},
       [](BuiltArchive& a) { a.Put16(a.local_headers[0] + 28, 40); }, Stage::kExtract,
       "runs past its space"},
  };
  for (const BadCase& c : cases) {
    SCOPED_TRACE(c.what);
    BuiltArchive archive = BuildArchive(c.entries ? c.entries() : TwoEntries());
    c.damage(archive);
    // The file is made after the damage because some cases change the length of the bytes, not
    // just their values.
    BytesFile file(archive.bytes);
    try {
      ZipReader reader(file);
      ASSERT_EQ(c.stage, Stage::kExtract) << "opened";
      // The damage may lie in the second entry, so extraction goes on past an intact first one.
      for (const ZipEntry& entry : reader.entries()) {
        CollectingFile out;
        reader.Extract(entry, out);
      }
      ADD_FAILURE() << "extracted";
    } catch (const ZipError& error) {
      EXPECT_EQ(error.code(), 13);
      EXPECT_NE(std::string(error.what()).find(c.message), std::string::npos) << error.what();
    }
  }
}

// A small declared size stops the inflation as soon as it is exceeded, before
// anything beyond it is written.
TEST(ZipMalformed, BombIsStoppedAtItsDeclaredSize) {
  const std::string zeros(64 * 1024 * 1024, '\0');
  BuiltArchive archive = BuildArchive({TestEntry("bomba.bin", zeros)});
  // Both headers declare 1000 bytes for a stream that inflates to 64 MiB, so they agree and
  // opening succeeds.
  archive.PutBoth32(0, local::kUncompressed, central::kUncompressed, 1000);
  BytesFile file(archive.bytes);
  ZipReader reader(file);
  RecordingSink sink;
  EXPECT_THROW(reader.Extract(reader.entries()[0], sink), ZipError);
  // The bound is an upper one: the reader may give up before it hands over the piece that would
  // exceed it.
  EXPECT_LE(sink.total, 1000u);
}

}  // namespace
}  // namespace tuvelu
