#include "install/staging_area.h"

#include <algorithm>
#include <set>
#include <span>

#include "install/publisher_check.h"
#include "package/entry_names.h"
#include "package/zip_reader.h"

namespace tuvelu {
namespace {

constexpr char kJournalHeader[] = "tuvelu placement 1";
constexpr std::uint64_t kJournalLimit = 1 << 20;

}  // namespace

void StagingArea::WriteJournal(const std::vector<std::string>& names) {
  std::string text = std::string(kJournalHeader) + "\n";
  for (const std::string& name : names) text += name + "\n";
  const std::string draft = Join(path_, "journal.part");
  std::unique_ptr<WritableFile> file = files_.OpenWrite(draft);
  file->Append(std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
  file->Close();
  file.reset();
  files_.Rename(draft, JournalPath());
}

std::vector<std::string> StagingArea::ReadJournal() const {
  std::unique_ptr<ReadableFile> file = files_.OpenRead(JournalPath());
  const std::uint64_t size = file->Size();
  if (size > kJournalLimit) throw RunError("journal too large");
  std::string text(static_cast<std::size_t>(size), '\0');
  const std::size_t read =
      file->ReadAt(0, std::span(reinterpret_cast<std::uint8_t*>(text.data()), text.size()));
  text.resize(read);
  std::vector<std::string> lines;
  for (std::size_t start = 0; start < text.size();) {
    const std::size_t end = text.find('\n', start);
    if (end == std::string::npos) throw RunError("journal cut short");
    lines.push_back(text.substr(start, end - start));
    start = end + 1;
  }
  if (lines.empty() || lines.front() != kJournalHeader) throw RunError("not a placement journal");
  lines.erase(lines.begin());
  std::set<std::u16string> seen;
  for (const std::string& name : lines) {
    if (!EntryNameProblem(name).empty() || SameFileName(name, kStagingDirectoryName) ||
        !seen.insert(FileNameKey(name)).second) {
      throw RunError("journal names a file it cannot: " + name);
    }
  }
  return lines;
}

std::vector<std::string> StagePackage(RunContext& run, StagingArea& staging) {
  FileSystem& files = run.platform.files;
  std::unique_ptr<ReadableFile> package = files.OpenRead(run.app.AppPath(kPackageFileName));
  CheckPublisherSignature(run, *package);
  // Names stored without the UTF-8 flag are read as the system's own archive
  // view reads them.
  ZipReader zip(*package, [&run](std::string_view bytes) {
    return run.platform.system.DecodeOemText(bytes);
  });
  CheckEntryNames(zip.entries());

  staging.Create();
  for (const ZipEntry& entry : zip.entries()) {
    run.window.PumpMessages();
    std::unique_ptr<WritableFile> staged = files.OpenWrite(staging.NewPath(entry.name));
    zip.Extract(entry, *staged);
    staged->Close();
  }

  std::vector<std::string> names;
  names.reserve(zip.entries().size());
  for (const ZipEntry& entry : zip.entries()) names.push_back(entry.name);
  std::stable_partition(names.begin(), names.end(), [](const std::string& name) {
    return !SameFileName(name, kVersionFileName);
  });
  return names;
}

}  // namespace tuvelu
