#include "install/publisher_check.h"

#include "install/entry_names.h"
#include "install/package_signature.h"
#include "install/zip_reader.h"
#include "platform/key_encoding.h"

namespace tuvelu {
namespace {

// Keeps the first line of what is written to it (the bytes before the first
// carriage return, as the installed version is read), up to a limit.
class FirstLineSink final : public WritableFile {
 public:
  explicit FirstLineSink(std::size_t limit) : limit_(limit) {}

  void Append(std::span<const std::uint8_t> bytes) override {
    for (std::uint8_t byte : bytes) {
      if (ended_) return;
      if (byte == '\r') {
        ended_ = true;
      } else if (line_.size() < limit_) {
        line_ += static_cast<char>(byte);
      } else {
        too_long_ = true;
      }
    }
  }
  void Close() override {}

  const std::string& line() const { return line_; }
  bool too_long() const { return too_long_; }

 private:
  std::size_t limit_;
  std::string line_;
  bool ended_ = false;
  bool too_long_ = false;
};

void CheckPackageVersion(RunContext& run, ReadableFile& package) {
  if (run.remote_version.empty()) {
    throw SignatureError("no remote version to compare the package's version with");
  }
  ZipReader zip(package, [&run](std::string_view bytes) {
    return run.platform.system.DecodeOemText(bytes);
  });
  const ZipEntry* version_entry = nullptr;
  for (const ZipEntry& entry : zip.entries()) {
    if (!SameFileName(entry.name, kVersionFileName)) continue;
    if (version_entry != nullptr) throw SignatureError("the package holds two version files");
    version_entry = &entry;
  }
  if (version_entry == nullptr) throw SignatureError("the package holds no version file");

  // A decoded line is never shorter than its bytes, so one more byte than the
  // remote version is enough to tell that they differ.
  FirstLineSink first_line(run.remote_version.size() + 1);
  zip.Extract(*version_entry, first_line);
  if (first_line.too_long() ||
      run.platform.system.DecodeAnsiText(first_line.line()) != run.remote_version) {
    throw SignatureError("the package's version is not the offered version");
  }
}

}  // namespace

void CheckPublisherSignature(RunContext& run, ReadableFile& package) {
  if (run.package_public_key.empty()) return;
  const std::optional<Bytes> public_key = PemToDer(run.package_public_key, "PUBLIC KEY");
  if (!public_key) throw SignatureError("the built-in public key is not a PEM public key");
  VerifyPackageSignature(package, run.platform.crypto, *public_key);
  CheckPackageVersion(run, package);
}

}  // namespace tuvelu
