/*
 * Checks ZipWriter by writing archives into memory and reading them back with ZipReader, so the
 * two must agree on names, contents and digests. Write feeds a list of entries through one writer,
 * and the tests compare the resulting bytes with the input, with a second run or with the format's
 * limits.
 */
#include "package/zip_writer.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <random>

#include "package/zip_reader.h"
#include "platform/posix/posix_crypto.h"
#include "zip/test_files.h"

namespace tuvelu {
namespace {

using test::BytesFile;
using test::CollectingFile;

std::vector<std::uint8_t> Bytes(std::string_view text) { return {text.begin(), text.end()}; }

// std::mt19937 gives the same sequence for a seed everywhere, so repeated calls to Entries() yield
// equal data.
std::vector<std::uint8_t> RandomBytes(std::size_t size, unsigned seed) {
  std::mt19937 random(seed);
  std::vector<std::uint8_t> bytes(size);
  for (auto& byte : bytes) byte = static_cast<std::uint8_t>(random());
  return bytes;
}

std::vector<std::uint8_t> Repeated(std::string_view line, std::size_t size) {
  std::vector<std::uint8_t> bytes;
  while (bytes.size() < size) bytes.insert(bytes.end(), line.begin(), line.end());
  // The last copy may overshoot: 113976 lines of 46 bytes make 5242896, cut here to 5242880. An
  // empty line would never fill the vector.
  bytes.resize(size);
  return bytes;
}

struct Entry {
  std::string name;
  std::vector<std::uint8_t> data;
};

// The entries around the writer's 256 KiB buffers: empty, one byte, exactly
// one buffer, incompressible data over several buffers (whose deflate output
// is larger than its input), and compressible data over many.
std::vector<Entry> Entries() {
  // The first size is three full buffers and 17 bytes. The round-trip test finds the compressible
  // entry by its index, 4, so the order matters.
  return {{"tuvel.exe", RandomBytes(3 * 262144 + 17, 1)},
          {"vacío.txt", {}},
          {"a", Bytes("x")},
          {"buffer.bin", RandomBytes(262144, 2)},
          {"repetido €.txt", Repeated("Tuvel - Instalando actualizaciones 0123456789\n", 5 << 20)},
          {"ver.info", Bytes("2.0")}};
}

std::vector<std::uint8_t> Write(const std::vector<Entry>& entries) {
  CollectingFile out;
  posix::OpensslVerifier crypto;
  ZipWriter writer(out, crypto);
  for (const Entry& entry : entries) writer.AddEntry(entry.name, entry.data);
  const std::uint64_t size = writer.Finish();
  EXPECT_EQ(size, out.bytes().size());
  return out.bytes();
}

TEST(ZipWriter, WhatItWritesTheReaderReadsBackExactly) {
  const std::vector<Entry> entries = Entries();
  const std::vector<std::uint8_t> archive = Write(entries);
  BytesFile file(archive);
  ZipReader reader(file);
  posix::OpensslVerifier crypto;
  ASSERT_EQ(reader.entries().size(), entries.size());
  for (std::size_t i = 0; i < entries.size(); ++i) {
    const ZipEntry& entry = reader.entries()[i];
    EXPECT_EQ(entry.name, entries[i].name);
    // Deflate is expected even for the empty and the random entries, where it saves nothing.
    EXPECT_EQ(entry.method, 8) << entry.name;
    const bool ascii = std::all_of(entry.name.begin(), entry.name.end(),
                                   [](char c) { return static_cast<unsigned char>(c) < 0x80; });
    EXPECT_EQ((entry.flags & 0x0800) != 0, !ascii) << entry.name;
    CollectingFile content;
    reader.Extract(entry, content);
    EXPECT_TRUE(content.bytes() == entries[i].data) << entry.name;
    std::unique_ptr<Sha256Hash> hash = crypto.StartSha256();
    hash->Update(entries[i].data);
    EXPECT_EQ(entry.sha256, hash->Finish()) << entry.name;
  }
  // The compressible entry is deflated, not stored.
  EXPECT_LT(reader.entries()[4].compressed_size, reader.entries()[4].uncompressed_size / 50);
}

TEST(ZipWriter, TheSameEntriesGiveTheSameBytes) {
  EXPECT_TRUE(Write(Entries()) == Write(Entries()));
  std::vector<Entry> changed = Entries();
  // The new text has the same length, so the archives must differ by content, not size.
  changed.back().data = Bytes("2.1");
  EXPECT_FALSE(Write(Entries()) == Write(changed));
}

TEST(ZipWriter, AnEmptyArchiveIsAnEndRecordAlone) {
  const std::vector<std::uint8_t> archive = Write({});
  EXPECT_EQ(archive.size(), 22u);
  BytesFile file(archive);
  EXPECT_TRUE(ZipReader(file).entries().empty());
}

TEST(ZipWriter, RefusesWhatOnlyZip64CouldHold) {
  CollectingFile out;
  posix::OpensslVerifier crypto;
  ZipWriter writer(out, crypto);
  // This fills the archive to 65534 entries; a count of 0xFFFF is the ZIP64 marker, which the
  // reader refuses.
  for (int i = 0; i < 0xFFFE; ++i) {
    char name[16];
    std::snprintf(name, sizeof name, "f%d", i);
    writer.AddEntry(name, {});
  }
  EXPECT_THROW(writer.AddEntry("one too many", {}), ZipError);
  // The refused entry must leave no trace: the archive can still be finished and lists exactly
  // those added before.
  writer.Finish();
  BytesFile file(out.bytes());
  EXPECT_EQ(ZipReader(file).entries().size(), 0xFFFEu);
}

}  // namespace
}  // namespace tuvelu
