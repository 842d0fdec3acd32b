#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "vocabulary/path_join.h"
#include "run/run_context.h"

namespace tuvelu {

// One name of a placement, as the journal records it: the new file's size
// and CRC-32 (from the package's directory), and whether something stood
// under the name when the journal was written and so is to be moved aside.
struct JournalEntry {
  std::string name;
  std::uint64_t size = 0;
  std::uint32_t crc32 = 0;
  bool had_old = false;
  // Not in the journal: the staged file as it was read back and checked,
  // where the system tells identities; the placed file is known by it
  // without being read again.
  std::optional<FileIdentity> checked;
  bool operator==(const JournalEntry&) const = default;
};

// A journal that is not one this installer wrote whole: empty, cut short,
// zero-filled, another format, or naming a file it cannot.
class UnreadableJournal : public RunError {
 public:
  explicit UnreadableJournal(const std::string& text) : RunError("journal: " + text) {}
};

// The installation's own folder in the application directory, on its volume,
// so that every move is a rename:
//   new/NAME   the package's files, expanded, flushed and checked in full
//   old/NAME   what the placement moved out of the way
//   aside-N    what a rollback had to move off a name, kept until the end
//   journal    the names to place, in order, with what each new file holds;
//              written aside, flushed and renamed into place durably once the
//              package is staged whole: it says a placement may be under way
// What each name's state is comes from content: a file is the new one when
// its size and CRC-32 are those of the journal, never because it is present
// or absent (files vanish: a scanner quarantines a fresh program).
// The folder is hidden where the system hides folders; none of its paths is
// used before the folder and its two subfolders are known to be folders, not
// links.
class StagingArea {
 public:
  explicit StagingArea(const AppDirectory& app) : StagingArea(app, app.AppPath(kStagingDirectoryName)) {}
  // One set aside under another name.
  StagingArea(const AppDirectory& app, std::string path)
      : app_(app), files_(app.files()), path_(std::move(path)), separator_(app.separator()) {}

  const std::string& path() const { return path_; }
  std::string NewFolder() const { return Join(path_, "new"); }
  std::string OldFolder() const { return Join(path_, "old"); }
  std::string NewPath(std::string_view name) const { return Join(NewFolder(), name); }
  std::string OldPath(std::string_view name) const { return Join(OldFolder(), name); }
  std::string JournalPath() const { return Join(path_, "journal"); }

  FileAttributes Attributes() const { return files_.Attributes(path_); }
  // A real folder under the staging name, not a link to one.
  bool IsFolder() const { return IsRealFolder(path_); }
  bool IsRealFolder(const std::string& path) const {
    const FileAttributes attributes = files_.Attributes(path);
    return attributes.exists && attributes.directory && !attributes.link;
  }
  // Only inside a real staging folder.
  bool HasJournal() const {
    const FileAttributes attributes = files_.Attributes(JournalPath());
    return attributes.exists && !attributes.directory && !attributes.link;
  }

  // The folder, its two subfolders, hidden; those already there as real
  // folders are kept.
  void Create();

  // Written aside, flushed, renamed into place durably: after a power cut a
  // journal is whole or absent, and when it is there every staged file is.
  void WriteJournal(const std::vector<JournalEntry>& entries);

  // The entries of a journal, read a piece at a time; raises
  // UnreadableJournal for anything that is not a journal this installer
  // wrote, and only plain, distinct names of the application directory pass.
  std::vector<JournalEntry> ReadJournal() const;

  // Ends the transaction: the journal goes, durably (renamed to a free
  // retired name, then removed), before anything else of the staging area.
  // A retired journal that cannot be removed (held open) stays under its
  // name and the next one takes another.
  void RetireJournal();

  // old/ holds something.
  bool HoldsOldFiles() const;

  // Whatever is under the staging name goes: a link or a file by itself, a
  // folder with all it holds. What cannot be removed (a file held open by a
  // scanner, an updater still running from it) is renamed aside under a
  // unique hidden name and tidied at a later start. A folder that cannot be
  // renamed either (a file in it held without sharing its deletion) stays
  // when it holds no journal and old/ is empty: the next installation works
  // in it around what is held. Raises when the name could not be freed
  // otherwise, and while a journal says a placement is under way (what old/
  // holds may then be the only copy of a file).
  void Clear();

  // A unique free path in the staging area for what must leave a name.
  std::string FreeAsidePath() const;

 private:
  std::string Join(const std::string& folder, std::string_view name) const {
    return JoinPath(folder, name, separator_);
  }

  const AppDirectory& app_;
  FileSystem& files_;
  std::string path_;
  char separator_;
};

// Renames what stands under `name` in the application directory, a folder
// with all it holds, to the first free "NAME-N" beside it ("update.zip-1"):
// something in the way that may be a user's is never deleted. Returns the
// new name.
std::string SetAsideUnderFreeName(const AppDirectory& app, const std::string& name);

// The file's identity, or nullopt where it cannot be had (no such file, a
// system that cannot tell).
std::optional<FileIdentity> IdentityIfKnown(FileSystem& files, const std::string& path);

// What a failed clean-up left under a unique name beside the staging area
// (".tuvelu-staging-old-N"), removed where it can be; never one that holds a
// journal.
void TidyStagingLeftovers(const AppDirectory& app);

// Reads and checks the whole package into the staging area: every staged file
// checked against its entry's CRC-32 as it is written, flushed, then read back
// once and checked against its entry's size and CRC-32, its identity kept.
// Returns the entries in the order they are to be placed, the version file
// last, so that it only changes once every other file is new.
std::vector<JournalEntry> StagePackage(RunContext& run, StagingArea& staging);

}  // namespace tuvelu
