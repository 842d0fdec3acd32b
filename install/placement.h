#pragma once

#include <string>
#include <vector>

#include "install/staging_area.h"

namespace tuvelu {

// Places staged files, each after what stood under its name has been moved
// aside, every move on the disk before the next; and can put everything back.
// Each name's state is read from content (the journal's size and CRC-32),
// never from a file's mere presence or absence.
class Placement {
 public:
  Placement(const AppDirectory& app, StagingArea& staging, std::vector<JournalEntry> entries)
      : app_(app), files_(app.files()), staging_(staging), entries_(std::move(entries)) {}

  // Before the journal: every destination must be a name that can be moved
  // aside (any file or link, whatever its attributes), not a folder; records
  // which names hold something.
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

  std::vector<JournalEntry>& entries() { return entries_; }

 private:
  // A plain file at the path with the entry's size and CRC-32; without the
  // probe of its attributes, for a file the placement has just put there.
  bool Holds(const std::string& path, const JournalEntry& entry, bool probe = true) const;
  // Moves the path's entry into the staging area, to `preferred` when it is
  // free, else under a unique name.
  void MoveIntoStaging(const std::string& path, const std::string& preferred, bool preferred_usable);

  const AppDirectory& app_;
  FileSystem& files_;
  StagingArea& staging_;
  std::vector<JournalEntry> entries_;
};

// At every start, before the installed version is read: finishes, or else
// undoes, a placement that a killed run or a power cut left half done; a
// journal it cannot read puts back the old files it can; removes what earlier
// runs left behind. Raises (for one failure exit, after which nothing of it is
// left to fail the next start) when the old files could not all go back.
void RecoverInterruptedInstallation(RunContext& run);

}  // namespace tuvelu
