#include "install/version_record.h"

#include <span>

#include "package/package_signature.h"
#include "vocabulary/ignoring_errors.h"
#include "vocabulary/version_order.h"

namespace tuvelu {
namespace {

constexpr std::string_view kRecordHeader = "tuvelu highest installed version 1\n";
constexpr std::uint64_t kRecordLimit = 1 << 16;

// Renames never replace a file on Windows, so a record is raised in steps:
// the new one is written as ".part", the old one moved to ".old", the new one
// moved in. A cut between the two moves leaves only ".old", which then still
// counts.
std::string PartPath(const AppDirectory& app) {
  return app.AppPath(std::string(kHighestVersionFileName) + ".part");
}
std::string OldPath(const AppDirectory& app) {
  return app.AppPath(std::string(kHighestVersionFileName) + ".old");
}

bool Present(const AppDirectory& app, const std::string& path) {
  return app.files().Attributes(path).exists;
}

std::string ReadRecordFile(const AppDirectory& app, const std::string& path) {
  const FileAttributes attributes = app.files().Attributes(path);
  if (attributes.directory || attributes.link) throw RunError("not a version record: " + path);
  std::unique_ptr<ReadableFile> file = app.files().OpenRead(path);
  const std::uint64_t size = file->Size();
  if (size > kRecordLimit) throw RunError("version record too large: " + path);
  std::string text(static_cast<std::size_t>(size), '\0');
  std::size_t read = 0;
  while (read < text.size()) {
    const std::size_t count = file->ReadAt(
        read, std::span(reinterpret_cast<std::uint8_t*>(text.data()) + read, text.size() - read));
    if (count == 0) break;
    read += count;
  }
  text.resize(read);
  if (!text.starts_with(kRecordHeader) || text.size() == kRecordHeader.size()) {
    throw RunError("not a version record: " + path);
  }
  return text.substr(kRecordHeader.size());
}

// A record that cannot be read counts as none: it guards against the server,
// and whoever could damage it could as well delete it. The next raise
// rebuilds it.
std::optional<std::string> ReadableRecord(const AppDirectory& app) {
  try {
    return ReadVersionRecord(app);
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

}  // namespace

std::optional<std::string> ReadVersionRecord(const AppDirectory& app) {
  const std::string record = app.AppPath(kHighestVersionFileName);
  if (Present(app, record)) return ReadRecordFile(app, record);
  if (Present(app, OldPath(app))) return ReadRecordFile(app, OldPath(app));
  return std::nullopt;
}

void KeepHighestVersion(const AppDirectory& app, const std::string& version) {
  if (version.empty()) return;
  const std::optional<std::string> recorded = ReadableRecord(app);
  FileSystem& files = app.files();
  const std::string record = app.AppPath(kHighestVersionFileName);
  const std::string part = PartPath(app);
  const std::string old = OldPath(app);
  if (recorded && !SortsAfter(version, *recorded)) {
    // An earlier raise that stopped before its tidying left ".old" beside
    // the record.
    if (Present(app, record) && Present(app, old)) IgnoringErrors([&] { files.RemoveTree(old); });
    return;
  }

  if (Present(app, part)) files.RemoveTree(part);
  const std::string text = std::string(kRecordHeader) + version;
  std::unique_ptr<WritableFile> file = files.OpenWrite(part);
  file->Append(std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
  file->Close();
  file.reset();
  files.FlushFile(part);
  files.Hide(part);
  if (Present(app, record)) {
    // The record counts; an ".old" beside it is a leftover.
    if (Present(app, old)) files.RemoveTree(old);
    files.RenameDurably(record, old);
  }
  files.RenameDurably(part, record);
  IgnoringErrors([&] { files.RemoveTree(old); });
}

void RefuseVersionBelowRecord(const AppDirectory& app, const std::string& version) {
  const std::optional<std::string> recorded = ReadableRecord(app);
  if (recorded && SortsAfter(*recorded, version)) {
    throw SignatureError("version " + version + " sorts before " + *recorded +
                         ", already installed");
  }
}

}  // namespace tuvelu
