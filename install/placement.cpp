#include "install/placement.h"

#include <optional>

#include "package/zip_reader.h"
#include "vocabulary/ignoring_errors.h"

namespace tuvelu {
namespace {

// A folder under a name the package gives a file is someone's: it is never
// moved into the staging area nor deleted.
void RefuseFolder(const FileAttributes& attributes, const std::string& name) {
  if (attributes.directory && !attributes.link) throw RunError("a folder is in the way: " + name);
}

// Moves the path's file or link into the staging area, to `preferred` when
// it is free, else under a unique name.
void MoveIntoStaging(FileSystem& files, StagingArea& staging, const std::string& path,
                     const std::string& preferred, bool preferred_usable) {
  const bool free = preferred_usable && !files.Attributes(preferred).exists;
  files.RenameDurably(path, free ? preferred : staging.FreeAsidePath());
}

}  // namespace

void PutOldFileBack(const AppDirectory& app, StagingArea& staging, const std::string& name) {
  FileSystem& files = app.files();
  const std::string destination = app.AppPath(name);
  const FileAttributes standing = files.Attributes(destination);
  if (standing.exists) {
    RefuseFolder(standing, name);
    MoveIntoStaging(files, staging, destination, staging.NewPath(name), staging.IsRealFolder(staging.NewFolder()));
  }
  files.RenameDurably(staging.OldPath(name), destination);
}

bool SettleStagingArea(StagingArea& staging, bool finished) {
  bool holds_old_files = true;
  IgnoringErrors([&] { holds_old_files = staging.HoldsOldFiles(); });
  if (!finished && holds_old_files) return false;
  bool retired = false;
  IgnoringErrors([&] {
    staging.RetireJournal();
    retired = true;
  });
  if (!retired) return false;
  IgnoringErrors([&] { staging.Clear(); });
  return true;
}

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
  std::vector<JournalEntry> to_place;
  for (JournalEntry& entry : entries_) {
    const std::string destination = app_.AppPath(entry.name);
    const FileAttributes attributes = files_.Attributes(destination);
    entry.had_old = attributes.exists;
    if (!attributes.exists) {
      to_place.push_back(std::move(entry));
      continue;
    }
    RefuseFolder(attributes, entry.name);
    const bool plain = !attributes.link && !attributes.hidden && !attributes.system;
    if (plain && Holds(destination, entry, false)) continue;  // the same bytes in both releases
    files_.CheckMovable(destination);
    to_place.push_back(std::move(entry));
  }
  entries_ = std::move(to_place);
}

void Placement::Place(const JournalEntry& entry) {
  const std::string destination = app_.AppPath(entry.name);
  const std::string staged = staging_.NewPath(entry.name);
  const FileAttributes attributes = files_.Attributes(staged);
  if (!attributes.exists || attributes.directory || attributes.link) {
    if (Holds(destination, entry)) return;
    throw RunError("the staged file vanished: " + entry.name);
  }
  const FileAttributes standing = files_.Attributes(destination);
  if (standing.exists) {
    RefuseFolder(standing, entry.name);
    MoveIntoStaging(files_, staging_, destination, staging_.OldPath(entry.name),
                    staging_.IsRealFolder(staging_.OldFolder()));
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
        PutOldFileBack(app_, staging_, entry->name);
        continue;
      }
      // The name holds the new file and its staged copy is gone: the
      // placement put it there. (An unchanged file, whose old bytes would
      // look the same, is never in the journal.) Anything else under the
      // name, the old file never moved or a file that is not the
      // installation's, stays.
      const bool placed = Holds(destination, *entry) &&
                          !(new_usable && Holds(staging_.NewPath(entry->name), *entry));
      if (!placed) continue;
      if (entry->had_old) throw RunError("the old file is gone: " + entry->name);
      MoveIntoStaging(files_, staging_, destination, staging_.NewPath(entry->name), new_usable);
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

bool Placement::Finished() const {
  for (const JournalEntry& entry : entries_) {
    if (!Holds(app_.AppPath(entry.name), entry)) return false;
  }
  return true;
}

}  // namespace tuvelu
