#pragma once

#include <string>
#include <vector>

#include "install/staging_area.h"

namespace tuvelu {

// Places staged files, each after what stood under its name has been moved
// aside, in groups made durable one after another; and can put everything
// back.
// Each name's state is read from content (the journal's size and CRC-32),
// never from a file's mere presence or absence.
//
// What stands under a name leaves it into the staging area only when it is a
// file or a link: a folder there is someone's, never moved into the staging
// area and never deleted, but renamed aside whole beside it ("NAME-1"), by
// the installation and by the start that finishes or undoes one alike.
class Placement {
 public:
  Placement(const AppDirectory& app, StagingArea& staging, std::vector<JournalEntry> entries)
      : app_(app), files_(app.files()), staging_(staging), entries_(std::move(entries)) {}

  // Before the journal: every destination must be a name that can be moved
  // aside (any file or link, whatever its attributes); a folder goes aside
  // beside it; records which names hold something. A name that already holds the package's
  // file, as a plain file, is left out: nothing of it moves, so neither a
  // kill nor a rollback can misjudge it.
  void CheckDestinations();

  // The whole placement, in groups, each on the disk (one flush of the folder
  // it lands in) before the next relies on it: every old file moved aside,
  // then every new file but the version file moved in, then the version
  // file. A name whose new file is already in place is left as it is. A
  // placed file is known by its identity as checked in the staging area
  // (read again where the system cannot tell identities, as after a kill).
  // Raises when a staged file vanished or changed, or what took a name is
  // not the package's file.
  void PlaceAll();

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

  // Every name holds its new file: the file checked in the staging area, by
  // its identity, or read back where the system cannot tell identities.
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
// is free, else under a unique name); a folder there goes aside beside it.
void PutOldFileBack(const AppDirectory& app, StagingArea& staging, const std::string& name);

// Nothing is deleted from the staging area that is not also elsewhere: the
// journal is retired and the staging area cleared only when the placement is
// finished (every new file under its name, so that what old/ holds
// was replaced) or old/ holds nothing (every old file is back). Otherwise
// both stay, for a later start to finish or undo. True when cleared.
bool SettleStagingArea(StagingArea& staging, bool finished);

}  // namespace tuvelu
