#include "package/package_version.h"

#include "package/entry_names.h"
#include "vocabulary/app_directory.h"

namespace tuvelu {
namespace {

// Keeps the first line of what is written to it, up to a limit.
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
        cut_ = true;
        ended_ = true;
      }
    }
  }
  void Close() override {}

  const std::string& line() const { return line_; }
  bool cut() const { return cut_; }

 private:
  std::size_t limit_;
  std::string line_;
  bool ended_ = false;
  bool cut_ = false;
};

}  // namespace

const ZipEntry* FindVersionEntry(const ZipReader& zip) {
  const ZipEntry* version_entry = nullptr;
  for (const ZipEntry& entry : zip.entries()) {
    if (!SameFileName(entry.name, kVersionFileName)) continue;
    if (version_entry != nullptr) throw ZipError("the package holds two version files");
    version_entry = &entry;
  }
  return version_entry;
}

PackageVersion ReadPackageVersion(ZipReader& zip, const ZipEntry& version_entry,
                                  SystemServices& system, std::size_t limit) {
  FirstLineSink first_line(limit);
  zip.Extract(version_entry, first_line);
  return {system.DecodeAnsiText(first_line.line()), first_line.cut()};
}

bool PackageInstallsVersion(ZipReader& zip, const ZipEntry& version_entry, SystemServices& system,
                            const std::string& offered) {
  // A decoded line is never shorter than its bytes, so one more byte than the
  // offered version is enough to tell that they differ.
  const PackageVersion version = ReadPackageVersion(zip, version_entry, system, offered.size() + 1);
  return !version.cut && version.text == offered;
}

}  // namespace tuvelu
