/*
 * Two readers and one writer that implement the library's file interfaces for tests. Both readers
 * clamp a request to the file's size, so a read that crosses the end returns fewer bytes and one
 * at or past the end returns 0. DiskFile reports I/O failures by throwing SystemError, and
 * CollectingFile keeps what is appended so a test can compare it afterwards.
 */
#pragma once

// File adapters for the ZIP reader's tests and fuzzer.

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <span>
#include <string>
#include <vector>

#include "platform/services.h"

namespace tuvelu::test {

// Reads from bytes it does not own.
class BytesFile : public ReadableFile {
 public:
  explicit BytesFile(std::span<const std::uint8_t> bytes) : bytes_(bytes) {}

  std::uint64_t Size() override { return bytes_.size(); }

  std::size_t ReadAt(std::uint64_t offset, std::span<std::uint8_t> buffer) override {
    // Also keeps the subtraction below from wrapping. With 10 bytes, offset 8 and a 4-byte buffer,
    // count is min(4, 2) = 2.
    if (offset >= bytes_.size()) return 0;
    const std::size_t count =
        std::min<std::uint64_t>(buffer.size(), bytes_.size() - offset);
    std::memcpy(buffer.data(), bytes_.data() + offset, count);
    return count;
  }

 private:
  std::span<const std::uint8_t> bytes_;
};

class DiskFile : public ReadableFile {
 public:
  explicit DiskFile(const std::string& path) : stream_(path, std::ios::binary) {
    if (!stream_) throw SystemError(2, "cannot open " + path);
    // The size is measured once, so later growth of the file is not seen.
    stream_.seekg(0, std::ios::end);
    size_ = static_cast<std::uint64_t>(stream_.tellg());
  }

  std::uint64_t Size() override { return size_; }

  std::size_t ReadAt(std::uint64_t offset, std::span<std::uint8_t> buffer) override {
    if (offset >= size_) return 0;
    const std::size_t count = std::min<std::uint64_t>(buffer.size(), size_ - offset);
    // A failed read leaves failbit set, which would make later seeks and reads fail too.
    stream_.clear();
    stream_.seekg(static_cast<std::streamoff>(offset));
    stream_.read(reinterpret_cast<char*>(buffer.data()), static_cast<std::streamsize>(count));
    if (static_cast<std::size_t>(stream_.gcount()) != count) throw SystemError(5, "read failed");
    return count;
  }

 private:
  std::ifstream stream_;
  std::uint64_t size_ = 0;
};

class CollectingFile : public WritableFile {
 public:
  void Append(std::span<const std::uint8_t> bytes) override {
    bytes_.insert(bytes_.end(), bytes.begin(), bytes.end());
  }
  void Close() override {}

  std::string Text() const { return std::string(bytes_.begin(), bytes_.end()); }
  const std::vector<std::uint8_t>& bytes() const { return bytes_; }

 private:
  std::vector<std::uint8_t> bytes_;
};

}  // namespace tuvelu::test
