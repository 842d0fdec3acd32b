#pragma once

#include <string>
#include <vector>

#include "install/staging_area.h"

namespace tuvelu {

// Places staged files, each after the file it replaces has been moved aside,
// and can put everything back.
class Placement {
 public:
  Placement(const AppDirectory& app, const StagingArea& staging, std::vector<std::string> names)
      : app_(app), files_(app.files()), staging_(staging), names_(std::move(names)) {}

  // Before anything moves: every destination must be a name that can be
  // moved aside (any file or link, whatever its attributes), not a folder.
  void CheckDestinations();

  // Places one name; a name already placed is left as it is.
  void Place(const std::string& name);

  // Puts every old file back where it was, last placed first, going on past
  // a failure; raises when any did not go back.
  void RollBack();

  const std::vector<std::string>& names() const { return names_; }

 private:
  bool Staged(const std::string& name) const { return files_.Attributes(staging_.NewPath(name)).exists; }

  const AppDirectory& app_;
  FileSystem& files_;
  const StagingArea& staging_;
  std::vector<std::string> names_;
};

// Finishes, or else undoes, a placement that a killed run left half done, and
// removes what a finished run left behind; raises when the old files cannot
// be put back.
void RecoverInterruptedInstallation(RunContext& run);

}  // namespace tuvelu
