#include "install/placement.h"

#include <optional>

#include "vocabulary/ignoring_errors.h"

namespace tuvelu {
namespace {

// A package, or a link in its place, left by a run that ended before it
// deleted it; never a folder.
void RemoveLeftoverPackage(const AppDirectory& app) {
  const FileAttributes attributes = app.files().Attributes(app.AppPath(kPackageFileName));
  if (attributes.exists && (!attributes.directory || attributes.link)) {
    app.files().RemoveTree(app.AppPath(kPackageFileName));
  }
}

}  // namespace

void Placement::CheckDestinations() {
  for (const std::string& name : names_) {
    if (!Staged(name)) continue;
    const FileAttributes attributes = files_.Attributes(app_.AppPath(name));
    if (!attributes.exists) continue;
    if (attributes.directory && !attributes.link) throw RunError("a folder is in the way: " + name);
    files_.CheckMovable(app_.AppPath(name));
  }
}

void Placement::Place(const std::string& name) {
  if (!Staged(name)) return;
  const std::string destination = app_.AppPath(name);
  if (files_.Attributes(destination).exists) files_.Rename(destination, staging_.OldPath(name));
  files_.Rename(staging_.NewPath(name), destination);
}

void Placement::RollBack() {
  std::optional<SystemError> failure;
  for (auto name = names_.rbegin(); name != names_.rend(); ++name) {
    try {
      const std::string destination = app_.AppPath(*name);
      if (!Staged(*name) && files_.Attributes(destination).exists) {
        files_.Rename(destination, staging_.NewPath(*name));
      }
      if (files_.Attributes(staging_.OldPath(*name)).exists) {
        files_.Rename(staging_.OldPath(*name), destination);
      }
    } catch (const SystemError& error) {
      if (!failure) failure = error;
    }
  }
  if (failure) throw *failure;
}

void RecoverInterruptedInstallation(RunContext& run) {
  StagingArea staging(run.app);
  if (staging.Exists() && staging.HasJournal()) {
    Placement placement(run.app, staging, staging.ReadJournal());
    try {
      placement.CheckDestinations();
      for (const std::string& name : placement.names()) placement.Place(name);
    } catch (const std::exception&) {
      // Raises when the old files cannot all go back: the run then ends in
      // its failure exit and the next start tries again.
      placement.RollBack();
    }
  }
  IgnoringErrors([&] { RemoveLeftoverPackage(run.app); });
  if (staging.Exists()) IgnoringErrors([&] { staging.Remove(); });
}

}  // namespace tuvelu
