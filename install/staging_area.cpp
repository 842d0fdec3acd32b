#include "install/staging_area.h"

#include <algorithm>
#include <charconv>
#include <optional>
#include <set>
#include <span>

#include "install/publisher_check.h"
#include "package/entry_names.h"
#include "package/update_plan.h"
#include "package/zip_reader.h"
#include "vocabulary/ignoring_errors.h"

namespace tuvelu {
namespace {

constexpr std::string_view kJournalHeader = "tuvelu placement 2 ";
// A ZIP archive without its 64-bit extension holds at most 65,535 entries.
constexpr std::size_t kMostEntries = 65535;
// Size, CRC-32, flag and a name of 255 UTF-16 units (at most 765 bytes of
// UTF-8), with their blanks: no line of a journal this installer writes is
// longer, so nothing longer is read whole.
constexpr std::size_t kLongestLine = 20 + 1 + 8 + 1 + 1 + 1 + 765;
constexpr std::size_t kReadPiece = 1 << 16;
constexpr char kLeftoverPrefix[] = ".tuvelu-staging-old-";

std::string Hex8(std::uint32_t value) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string text(8, '0');
  for (int i = 7; i >= 0; --i, value >>= 4) text[static_cast<std::size_t>(i)] = kDigits[value & 0xF];
  return text;
}

template <typename Number>
bool ParseNumber(std::string_view text, int base, std::size_t most_digits, Number& value) {
  if (text.empty() || text.size() > most_digits) return false;
  for (const char c : text) {
    const bool digit = c >= '0' && c <= '9';
    const bool hex = base == 16 && c >= 'a' && c <= 'f';
    if (!digit && !hex) return false;
  }
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value, base);
  return error == std::errc() && end == text.data() + text.size();
}

JournalEntry ParseJournalLine(std::string_view line) {
  // SIZE CRC FLAG NAME; the name is the rest of the line, blanks and all.
  const std::size_t first = line.find(' ');
  const std::size_t second = first == std::string_view::npos ? first : line.find(' ', first + 1);
  const std::size_t third = second == std::string_view::npos ? second : line.find(' ', second + 1);
  if (third == std::string_view::npos) throw UnreadableJournal("a line without its fields");
  JournalEntry entry;
  const std::string_view flag = line.substr(second + 1, third - second - 1);
  if (!ParseNumber(line.substr(0, first), 10, 20, entry.size) ||
      line.substr(first + 1, second - first - 1).size() != 8 ||
      !ParseNumber(line.substr(first + 1, 8), 16, 8, entry.crc32) || (flag != "0" && flag != "1")) {
    throw UnreadableJournal("a line with a field it cannot hold");
  }
  entry.had_old = flag == "1";
  entry.name = std::string(line.substr(third + 1));
  return entry;
}

// A file left in place must be the package's entry and still be what the
// download found: the same identity, or, where the system cannot tell one,
// the same digest.
void CheckReusedFile(RunContext& run, const ZipEntry& entry, const ReusedFile& reused) {
  if (entry.sha256 != reused.sha256 || entry.uncompressed_size != reused.size) {
    throw RunError("a file left in place is not the package's: " + entry.name);
  }
  const std::string path = run.app.AppPath(entry.name);
  if (reused.identity && IdentityIfKnown(run.platform.files, path) == reused.identity) return;
  if (DigestOfFile(run.platform.files, path, reused.size, run.platform.crypto) == reused.sha256) return;
  throw RunError("an installed file the package leaves in place changed: " + entry.name);
}

}  // namespace

void StagingArea::Create() {
  // A folder that Clear() had to leave (see there) is used as it is.
  for (const std::string& folder : {path_, NewFolder(), OldFolder()}) {
    if (!IsRealFolder(folder)) files_.MakeDirectory(folder);
  }
  // Bookkeeping, not the user's; a folder that cannot be hidden works as well.
  IgnoringErrors([&] { files_.Hide(path_); });
  // The folder's entry on the disk before anything is moved into it: a file
  // of the application moved into a folder that a power cut then loses
  // would be lost with it. Its own names (new/, old/) reach the disk with
  // the journal's, before the first move.
  files_.FlushDirectory(app_.path());
}

std::optional<FileIdentity> IdentityIfKnown(FileSystem& files, const std::string& path) {
  try {
    return files.Identity(path);
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

std::string SetAsideUnderFreeName(const AppDirectory& app, const std::string& name) {
  for (int number = 1; number <= 1000; ++number) {
    const std::string aside = name + "-" + std::to_string(number);
    if (app.files().Attributes(app.AppPath(aside)).exists) continue;
    app.files().RenameDurably(app.AppPath(name), app.AppPath(aside));
    return aside;
  }
  throw RunError("no free name to set aside: " + name);
}

void StagingArea::WriteJournal(const std::vector<JournalEntry>& entries) {
  std::string text = std::string(kJournalHeader) + std::to_string(entries.size()) + "\n";
  for (const JournalEntry& entry : entries) {
    text += std::to_string(entry.size) + " " + Hex8(entry.crc32) + " " + (entry.had_old ? "1" : "0") +
            " " + entry.name + "\n";
  }
  const std::string draft = Join(path_, "journal.draft");
  if (files_.Attributes(draft).exists) files_.RemoveTree(draft);
  std::unique_ptr<WritableFile> file = files_.OpenWrite(draft);
  file->Append(std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
  file->Close();
  file.reset();
  files_.FlushFile(draft);
  // Every staged file's name on the disk (their data is already) before the
  // journal that says they are there.
  files_.FlushDirectory(NewFolder());
  files_.RenameDurably(draft, JournalPath());
}

std::vector<JournalEntry> StagingArea::ReadJournal() const {
  std::unique_ptr<ReadableFile> file = files_.OpenRead(JournalPath());
  std::vector<JournalEntry> entries;
  std::set<std::u16string> seen;
  std::optional<std::size_t> count;
  std::string pending;
  std::vector<std::uint8_t> piece(kReadPiece);
  const auto take_line = [&](std::string_view line) {
    if (!count) {
      std::size_t value = 0;
      if (line.substr(0, kJournalHeader.size()) != kJournalHeader ||
          !ParseNumber(line.substr(kJournalHeader.size()), 10, 5, value) || value > kMostEntries) {
        throw UnreadableJournal("not a placement journal of this installer");
      }
      count = value;
      entries.reserve(value);
      return;
    }
    if (entries.size() == *count) throw UnreadableJournal("more names than it announces");
    JournalEntry entry = ParseJournalLine(line);
    if (!EntryNameProblem(entry.name).empty() || IsInstallerName(entry.name) ||
        !seen.insert(FileNameKey(entry.name)).second) {
      throw UnreadableJournal("it names a file it cannot");
    }
    entries.push_back(std::move(entry));
  };
  for (std::uint64_t offset = 0;;) {
    const std::size_t read = file->ReadAt(offset, piece);
    if (read == 0) break;
    offset += read;
    for (std::size_t at = 0; at < read;) {
      const auto begin = piece.begin() + static_cast<std::ptrdiff_t>(at);
      const auto end = std::find(begin, piece.begin() + static_cast<std::ptrdiff_t>(read), '\n');
      pending.append(begin, end);
      if (pending.size() > kLongestLine) throw UnreadableJournal("a line longer than any it writes");
      at = static_cast<std::size_t>(end - piece.begin());
      if (at == read) break;
      ++at;
      take_line(pending);
      pending.clear();
    }
  }
  if (!pending.empty() || !count || entries.size() != *count) throw UnreadableJournal("cut short");
  return entries;
}

void StagingArea::RetireJournal() {
  if (!HasJournal()) return;
  std::string retired = Join(path_, "journal.done");
  for (int number = 1; files_.Attributes(retired).exists; ++number) {
    IgnoringErrors([&] { files_.RemoveTree(retired); });
    if (!files_.Attributes(retired).exists) break;
    if (number > 1000) throw RunError("no free name to retire the journal");
    retired = Join(path_, "journal.done-" + std::to_string(number));
  }
  files_.RenameDurably(JournalPath(), retired);
  IgnoringErrors([&] { files_.Remove(retired); });
}

bool StagingArea::HoldsOldFiles() const {
  return IsRealFolder(OldFolder()) && !files_.List(OldFolder()).empty();
}

void StagingArea::Clear() {
  if (!files_.Attributes(path_).exists) return;
  if (IsFolder() && HasJournal()) throw RunError("a placement is under way in the staging area");
  IgnoringErrors([&] { files_.RemoveTree(path_); });
  if (!files_.Attributes(path_).exists) return;
  for (int number = 1; number <= 1000; ++number) {
    const std::string aside = app_.AppPath(kLeftoverPrefix + std::to_string(number));
    if (files_.Attributes(aside).exists) continue;
    try {
      files_.RenameDurably(path_, aside);
    } catch (const std::exception&) {
      // Windows moves no folder while another program holds a file in it
      // without sharing its deletion. A folder left with no journal and
      // nothing in old/ holds only what the next installation can work
      // around (a retired journal, a staged or set-aside copy): it stays.
      bool usable = false;
      IgnoringErrors([&] { usable = IsFolder() && !HasJournal() && !HoldsOldFiles(); });
      if (!usable) throw;
      return;
    }
    IgnoringErrors([&] { files_.Hide(aside); });
    return;
  }
  throw RunError("no free name to set the staging area aside");
}

std::string StagingArea::FreeAsidePath() const {
  for (int number = 1; number <= 100000; ++number) {
    std::string aside = Join(path_, "aside-" + std::to_string(number));
    if (!files_.Attributes(aside).exists) return aside;
  }
  throw RunError("no free name in the staging area");
}

void TidyStagingLeftovers(const AppDirectory& app) {
  const std::string prefix = kLeftoverPrefix;
  for (const std::string& name : app.files().List(app.path())) {
    if (name.size() > prefix.size() && SameFileName(name.substr(0, prefix.size()), prefix)) {
      IgnoringErrors([&] {
        const StagingArea leftover(app, app.AppPath(name));
        if (leftover.IsFolder() && leftover.HasJournal()) return;
        app.files().RemoveTree(leftover.path());
      });
    }
  }
}

std::vector<JournalEntry> StagePackage(RunContext& run, StagingArea& staging) {
  FileSystem& files = run.platform.files;
  std::vector<JournalEntry> entries;
  {
    std::unique_ptr<ReadableFile> package = files.OpenRead(run.app.AppPath(kPackageFileName));
    // A signature of the directory alone vouches for each entry through its
    // digest only.
    const bool check_digests = CheckPublisherSignature(run, *package) == SignatureVersion::kDirectory;
    // Names stored without the UTF-8 flag are read as the system's own
    // archive view reads them.
    ZipReader zip(*package, [&run](std::string_view bytes) {
      return run.platform.system.DecodeOemText(bytes);
    });
    CheckEntryNames(zip.entries());

    staging.Create();
    for (const ZipEntry& entry : zip.entries()) {
      run.window.PumpMessages();
      if (const auto reused = run.reused.find(entry.name); reused != run.reused.end()) {
        CheckReusedFile(run, entry, reused->second);
        continue;
      }
      const std::string path = staging.NewPath(entry.name);
      // Never over what a name reaches already: on Windows another staged
      // file whose short name this is.
      std::unique_ptr<WritableFile> staged = files.CreateNew(path);
      if (check_digests) {
        ExtractVerified(zip, entry, staged.get(), run.platform.crypto);
      } else {
        zip.Extract(entry, *staged);
      }
      staged->Close();
      staged.reset();
      // The file it replaces keeps its permissions where the system has them
      // (a program's execute bit); without them it is still installed.
      if (run.app.FileExists(entry.name)) {
        IgnoringErrors([&] { files.CopyMode(run.app.AppPath(entry.name), path); });
      }
      files.FlushFile(path);
      entries.push_back({entry.name, entry.uncompressed_size, entry.crc32, false, std::nullopt});
    }
  }

  // Read back after every file is on the disk: one that vanished or changed
  // meanwhile refuses the package before any file of the application moves.
  // Its identity is kept as it is once read.
  for (JournalEntry& entry : entries) {
    run.window.PumpMessages();
    const std::string path = staging.NewPath(entry.name);
    std::unique_ptr<ReadableFile> staged = files.OpenRead(path);
    if (!FileHasSizeAndCrc32(*staged, entry.size, entry.crc32)) {
      throw RunError("a staged file changed: " + entry.name);
    }
    staged.reset();
    entry.checked = IdentityIfKnown(files, path);
  }

  std::stable_partition(entries.begin(), entries.end(), [](const JournalEntry& entry) {
    return !SameFileName(entry.name, kVersionFileName);
  });
  return entries;
}

}  // namespace tuvelu
