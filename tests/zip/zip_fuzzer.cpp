// libFuzzer target for the ZIP reader: any input either opens or raises
// ZipError; every entry either extracts with its declared size and CRC-32 or
// raises ZipError, and never gets more bytes written than it declares.

#include <zlib.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>

#include "package/zip_reader.h"
#include "zip/test_files.h"

namespace {

class CheckingSink : public tuvelu::WritableFile {
 public:
  explicit CheckingSink(const tuvelu::ZipEntry& entry) : entry_(entry) {}

  void Append(std::span<const std::uint8_t> bytes) override {
    written_ += bytes.size();
    if (written_ > entry_.uncompressed_size) Fail("more bytes written than declared");
    crc_ = crc32(crc_, bytes.data(), static_cast<uInt>(bytes.size()));
  }
  void Close() override {}

  void CheckComplete() const {
    if (written_ != entry_.uncompressed_size || crc_ != entry_.crc32) {
      Fail("extraction succeeded with the wrong size or CRC-32");
    }
  }

 private:
  [[noreturn]] static void Fail(const char* what) {
    std::fprintf(stderr, "zip fuzzer: %s\n", what);
    std::abort();
  }

  const tuvelu::ZipEntry& entry_;
  std::uint64_t written_ = 0;
  uLong crc_ = crc32(0, Z_NULL, 0);
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  tuvelu::test::BytesFile file(std::span(data, size));
  try {
    tuvelu::ZipReader reader(file);
    for (const tuvelu::ZipEntry& entry : reader.entries()) {
      CheckingSink sink(entry);
      try {
        reader.Extract(entry, sink);
        sink.CheckComplete();
      } catch (const tuvelu::ZipError&) {
      }
    }
  } catch (const tuvelu::ZipError&) {
  }
  return 0;
}
