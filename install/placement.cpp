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

void Placement::Place(const JournalEntry& entry) {
  const std::string destination = app_.AppPath(entry.name);
  const std::string staged = staging_.NewPath(entry.name);
  const FileAttributes attributes = files_.Attributes(staged);
  if (!attributes.exists || attributes.directory || attributes.link) {
    if (Holds(destination, entry)) return;
    throw RunError("the staged file vanished: " + entry.name);
  }
  if (files_.Attributes(destination).exists) {
    MoveIntoStaging(destination, staging_.OldPath(entry.name), staging_.IsRealFolder(staging_.OldFolder()));
  }
  files_.RenameDurably(staged, destination);
  // Read back where it now is: a file changed since it was checked (a
  // scanner at work) is undone with the rest.
  if (!Holds(destination, entry, false)) {
    throw RunError("the placed file is not the package's: " + entry.name);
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
      const bool placed = Holds(destination, *entry) &&
                          !(new_usable && Holds(staging_.NewPath(entry->name), *entry));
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
      for (const JournalEntry& entry : entries_) Place(entry);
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
