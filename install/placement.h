#pragma once

#include <string>
#include <vector>

#include "install/staging_area.h"

namespace tuvelu {

// Places staged files, each after what stood under its name has been moved
// aside, every move on the disk before the next; and can put everything back.
// Each name's state is read from content (the journal's size and CRC-32),
// never from a file's mere presence or absence.
//
// What stands under a name leaves it only into the staging area, and only
// when it is a file or a link: a folder there is someone's, never moved and
// never deleted; it stops the placement as it stops the installation.
class Placement {
 public:
  Placement(const AppDirectory& app, StagingArea& staging, std::vector<JournalEntry> entries)
      : app_(app), files_(app.files()), staging_(staging), entries_(std::move(entries)) {}

  // Before the journal: every destination must be a name that can be moved
  // aside (any file or link, whatever its attributes), not a folder; records
  // which names hold something. A name that already holds the package's
  // file, as a plain file, is left out: nothing of it moves, so neither a
  // kill nor a rollback can misjudge it.
  void CheckDestinations();

  // Places one name: the staged file takes the name after what stood there
  // has gone into the staging area, and is read back there. A name whose
  // new file is already in place is left as it is. Raises when the staged
  // file vanished, or what took the name is not the package's file.
  void Place(const JournalEntry& entry);

  // Puts every old file back where it was, last placed first, going on past
  // a failure, and moves each new file it finds placed back into the staging
  // area; never moves a file that is not the new one off a name that had no
  // old one. Raises when an old file could not go back.
  void RollBack();

  // After a kill or a power cut: finishes the placement when every name's
  // new file is at hand (in place or staged), else, or when finishing fails,
  // puts the old files back. True when finished; raises when the old files
  // could not all go back.
  bool FinishOrUndo();

  // Every name holds its new file, read back.
  bool Finished() const;

  std::vector<JournalEntry>& entries() { return entries_; }

 private:
  // A plain file at the path with the entry's size and CRC-32; without the
  // probe of its attributes, for a file the placement has just put there.
  bool Holds(const std::string& path, const JournalEntry& entry, bool probe = true) const;

  const AppDirectory& app_;
  FileSystem& files_;
  StagingArea& staging_;
  std::vector<JournalEntry> entries_;
};

// The one rule by which an old file goes back, for a rollback and for a
// journal that cannot be read alike: whatever stands under its name came
// after it left and goes into the staging area first (to new/NAME when that
// is free, else under a unique name); a folder there stops it (raises).
void PutOldFileBack(const AppDirectory& app, StagingArea& staging, const std::string& name);

// Nothing is deleted from the staging area that is not also elsewhere: the
// journal is retired and the staging area cleared only when the placement is
// finished (every new file read back under its name, so that what old/ holds
// was replaced) or old/ holds nothing (every old file is back). Otherwise
// both stay, for a later start to finish or undo. True when cleared.
bool SettleStagingArea(StagingArea& staging, bool finished);

}  // namespace tuvelu
