#include "install/placement.h"

#include <optional>

#include "package/zip_reader.h"
#include "platform/file_names.h"
#include "vocabulary/ignoring_errors.h"

namespace tuvelu {
namespace {

// A folder under a name the package gives a file is someone's: it is never
// moved into the staging area nor deleted, but renamed aside whole, beside
// it ("datos.bin-1"), so that it stops neither an installation nor the start
// that finishes or undoes one. True when it was.
bool SetAsideFolder(const AppDirectory& app, const FileAttributes& attributes, const std::string& name) {
  if (!attributes.directory || attributes.link) return false;
  SetAsideUnderFreeName(app, name);
  return true;
}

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
  if (standing.exists && !SetAsideFolder(app, standing, name)) {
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
    if (attributes.exists && SetAsideFolder(app_, attributes, entry.name)) {
      entry.had_old = false;
      to_place.push_back(std::move(entry));
      continue;
    }
    entry.had_old = attributes.exists;
    if (!attributes.exists) {
      to_place.push_back(std::move(entry));
      continue;
    }
    const bool plain = !attributes.link && !attributes.hidden && !attributes.system;
    if (plain && Holds(destination, entry, false)) continue;  // the same bytes in both releases
    files_.CheckMovable(destination);
    to_place.push_back(std::move(entry));
  }
  entries_ = std::move(to_place);
}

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
  bool folder_aside = false;
  for (const JournalEntry* entry : to_move) {
    const std::string destination = app_.AppPath(entry->name);
    const FileAttributes standing = files_.Attributes(destination);
    if (!standing.exists) continue;
    if (SetAsideFolder(app_, standing, entry->name)) {
      folder_aside = true;
      continue;
    }
    const std::string preferred = staging_.OldPath(entry->name);
    const bool free = old_usable && !files_.Attributes(preferred).exists;
    files_.Rename(destination, free ? preferred : staging_.FreeAsidePath());
    aside_elsewhere = aside_elsewhere || !free;
  }
  if (old_usable) files_.FlushDirectory(staging_.OldFolder());
  if (aside_elsewhere) files_.FlushDirectory(staging_.path());
  if (folder_aside) files_.FlushDirectory(app_.path());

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
        PutOldFileBack(app_, staging_, entry->name);
        continue;
      }
      // The name holds the new file and its staged copy is gone (or is the
      // same file: a rename that a power cut left half on the disk): the
      // placement put it there. (An unchanged file, whose old bytes would
      // look the same, is never in the journal.) Anything else under the
      // name, the old file never moved or a file that is not the
      // installation's, stays.
      const std::string staged = staging_.NewPath(entry->name);
      const bool placed = Holds(destination, *entry) &&
                          !(new_usable && Holds(staged, *entry) && !OneFile(files_, destination, staged));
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
      PlaceAll();
      return true;
    } catch (const std::exception&) {
    }
  }
  RollBack();
  return false;
}

bool Placement::Finished() const {
  for (const JournalEntry& entry : entries_) {
    const std::string path = app_.AppPath(entry.name);
    const std::optional<FileIdentity> placed = entry.checked ? IdentityIfKnown(files_, path) : std::nullopt;
    if (placed ? !SameFile(*placed, *entry.checked) : !Holds(path, entry)) return false;
  }
  return true;
}

}  // namespace tuvelu
