#include "install/placement.h"

#include <optional>

#include "package/entry_names.h"
#include "package/zip_reader.h"
#include "vocabulary/ignoring_errors.h"

namespace tuvelu {
namespace {

// A package, or a link in its place, left by a run that ended before it
// deleted it. A folder under its name would fail every download: it is
// renamed aside, with what it holds, under a free name ("update.zip-1").
void RemoveLeftoverPackage(const AppDirectory& app) {
  FileSystem& files = app.files();
  const std::string path = app.AppPath(kPackageFileName);
  const FileAttributes attributes = files.Attributes(path);
  if (!attributes.exists) return;
  if (!attributes.directory || attributes.link) {
    files.RemoveTree(path);
    return;
  }
  for (int number = 1; number <= 1000; ++number) {
    const std::string aside = app.AppPath(std::string(kPackageFileName) + "-" + std::to_string(number));
    if (files.Attributes(aside).exists) continue;
    files.RenameDurably(path, aside);
    return;
  }
}

// With a journal that cannot be read: every old file the staging area holds
// goes back where its name is free. False when one could not.
bool PutBackOldFiles(const AppDirectory& app, StagingArea& staging) {
  if (!staging.IsRealFolder(staging.OldFolder())) return true;
  bool all_back = true;
  for (const std::string& name : app.files().List(staging.OldFolder())) {
    try {
      if (!EntryNameProblem(name).empty() || IsInstallerName(name) ||
          app.files().Attributes(app.AppPath(name)).exists) {
        all_back = false;
        continue;
      }
      app.files().RenameDurably(staging.OldPath(name), app.AppPath(name));
    } catch (const std::exception&) {
      all_back = false;
    }
  }
  return all_back;
}

}  // namespace

bool Placement::Holds(const std::string& path, const JournalEntry& entry, bool probe) const {
  try {
    if (probe) {
      const FileAttributes attributes = files_.Attributes(path);
      if (!attributes.exists || attributes.directory || attributes.link) return false;
    }
    // Opening refuses a link and a folder.
    std::unique_ptr<ReadableFile> file = files_.OpenRead(path);
    return FileHasSizeAndCrc32(*file, entry.size, entry.crc32);
  } catch (const std::exception&) {
    return false;
  }
}

void Placement::CheckDestinations() {
  for (JournalEntry& entry : entries_) {
    const std::string destination = app_.AppPath(entry.name);
    const FileAttributes attributes = files_.Attributes(destination);
    if (attributes.exists && attributes.directory && !attributes.link) {
      // A folder under a file's name (a user's, perhaps) goes aside whole.
      SetAsideUnderFreeName(app_, entry.name);
      entry.had_old = false;
      continue;
    }
    entry.had_old = attributes.exists;
    if (!attributes.exists) continue;
    files_.CheckMovable(destination);
  }
}

void Placement::MoveIntoStaging(const std::string& path, const std::string& preferred,
                                bool preferred_usable) {
  const bool free = preferred_usable && !files_.Attributes(preferred).exists;
  files_.RenameDurably(path, free ? preferred : staging_.FreeAsidePath());
}

namespace {

// The same file, unwritten, whatever a rename did to its change time.
bool SameFile(const FileIdentity& a, const FileIdentity& b) {
  return a.volume == b.volume && a.file == b.file && a.size == b.size && a.write_time == b.write_time;
}

// Two names of one file, where the system tells.
bool OneFile(FileSystem& files, const std::string& a, const std::string& b) {
  const std::optional<FileIdentity> first = IdentityIfKnown(files, a);
  const std::optional<FileIdentity> second = IdentityIfKnown(files, b);
  return first && second && SameFile(*first, *second);
}

}  // namespace

void Placement::PlaceAll() {
  std::vector<const JournalEntry*> to_move;
  for (const JournalEntry& entry : entries_) {
    const FileAttributes attributes = files_.Attributes(staging_.NewPath(entry.name));
    if (!attributes.exists || attributes.directory || attributes.link) {
      if (Holds(app_.AppPath(entry.name), entry)) continue;
      throw RunError("the staged file vanished: " + entry.name);
    }
    to_move.push_back(&entry);
  }

  const bool old_usable = staging_.IsRealFolder(staging_.OldFolder());
  bool aside_elsewhere = false;
  for (const JournalEntry* entry : to_move) {
    const std::string destination = app_.AppPath(entry->name);
    if (!files_.Attributes(destination).exists) continue;
    const std::string preferred = staging_.OldPath(entry->name);
    const bool free = old_usable && !files_.Attributes(preferred).exists;
    files_.Rename(destination, free ? preferred : staging_.FreeAsidePath());
    aside_elsewhere = aside_elsewhere || !free;
  }
  if (old_usable) files_.FlushDirectory(staging_.OldFolder());
  if (aside_elsewhere) files_.FlushDirectory(staging_.path());

  // A staged file is the one checked when its identity (change time
  // included) has not moved; where it has landed, when it is the same file.
  const auto identity = [&](const std::string& path) { return IdentityIfKnown(files_, path); };
  const auto move_in = [&](const JournalEntry& entry) {
    const std::string staged = staging_.NewPath(entry.name);
    const std::string destination = app_.AppPath(entry.name);
    const std::optional<FileIdentity> before = entry.checked ? identity(staged) : std::nullopt;
    if (before && *before != *entry.checked) throw RunError("a staged file changed: " + entry.name);
    files_.Rename(staged, destination);
  };
  const auto check_placed = [&](const JournalEntry& entry) {
    const std::string destination = app_.AppPath(entry.name);
    const std::optional<FileIdentity> placed = entry.checked ? identity(destination) : std::nullopt;
    const bool known = placed ? SameFile(*placed, *entry.checked) : Holds(destination, entry, false);
    if (!known) throw RunError("the placed file is not the package's: " + entry.name);
  };
  const bool version_last =
      !to_move.empty() && SameFileName(to_move.back()->name, kVersionFileName);
  const std::size_t together = to_move.size() - (version_last ? 1 : 0);
  for (std::size_t i = 0; i < together; ++i) move_in(*to_move[i]);
  if (together > 0) files_.FlushDirectory(app_.path());
  for (std::size_t i = 0; i < together; ++i) check_placed(*to_move[i]);
  if (version_last) {
    move_in(*to_move.back());
    files_.FlushDirectory(app_.path());
    check_placed(*to_move.back());
  }
}

void Placement::RollBack() {
  std::optional<SystemError> failure;
  const bool new_usable = staging_.IsRealFolder(staging_.NewFolder());
  const bool old_usable = staging_.IsRealFolder(staging_.OldFolder());
  for (auto entry = entries_.rbegin(); entry != entries_.rend(); ++entry) {
    try {
      const std::string destination = app_.AppPath(entry->name);
      const std::string old_path = staging_.OldPath(entry->name);
      if (old_usable && files_.Attributes(old_path).exists) {
        // What stands under the name came after the old file left it.
        if (files_.Attributes(destination).exists) {
          MoveIntoStaging(destination, staging_.NewPath(entry->name), new_usable);
        }
        files_.RenameDurably(old_path, destination);
        continue;
      }
      // Both names of one file: a rename that a power cut left half on the
      // disk. The one under the application's name is the placed file.
      const std::string staged = staging_.NewPath(entry->name);
      const bool placed = Holds(destination, *entry) &&
                          !(new_usable && Holds(staged, *entry) && !OneFile(files_, destination, staged));
      if (!placed) continue;  // the old file, never moved, or one that is not ours
      if (entry->had_old) throw RunError("the old file is gone: " + entry->name);
      MoveIntoStaging(destination, staging_.NewPath(entry->name), new_usable);
    } catch (const SystemError& error) {
      if (!failure) failure = error;
    }
  }
  if (failure) throw *failure;
}

bool Placement::FinishOrUndo() {
  bool forward = staging_.IsRealFolder(staging_.NewFolder());
  for (const JournalEntry& entry : entries_) {
    if (!forward) break;
    forward = Holds(staging_.NewPath(entry.name), entry) || Holds(app_.AppPath(entry.name), entry);
  }
  if (forward) {
    try {
      PlaceAll();
      return true;
    } catch (const std::exception&) {
    }
  }
  RollBack();
  return false;
}

void RecoverInterruptedInstallation(RunContext& run) {
  const AppDirectory& app = run.app;
  StagingArea staging(app);
  IgnoringErrors([&] { TidyStagingLeftovers(app); });
  std::optional<RunError> failure;
  if (staging.IsFolder() && staging.HasJournal()) {
    try {
      Placement placement(app, staging, staging.ReadJournal());
      placement.FinishOrUndo();
    } catch (const std::exception& error) {
      // An unreadable journal, or old files that could not all go back: what
      // can go back does, and the journal goes, so that this is one failure
      // exit at most and the next start installs afresh.
      const bool unreadable = dynamic_cast<const UnreadableJournal*>(&error) != nullptr;
      bool all_back = false;
      IgnoringErrors([&] { all_back = PutBackOldFiles(app, staging); });
      if (!unreadable || !all_back) failure = RunError(error.what());
    }
    staging.RetireJournal();
  }
  IgnoringErrors([&] { RemoveLeftoverPackage(app); });
  IgnoringErrors([&] { staging.Clear(); });
  if (failure) throw *failure;
}

}  // namespace tuvelu
