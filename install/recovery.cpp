#include "install/recovery.h"

#include <optional>

#include "install/placement.h"
#include "install/staging_area.h"
#include "package/entry_names.h"
#include "vocabulary/ignoring_errors.h"

namespace tuvelu {
namespace {

// A package, or a link in its place, left by a run that ended before it
// deleted it (or could not delete it). A folder under its name would fail
// every download: it is renamed aside, with what it holds, under a free name
// ("update.zip-1").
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
// goes back by the rollback's own rule. One that cannot (a file held open
// under its name, a folder there) stays in old/.
void PutBackOldFiles(const AppDirectory& app, StagingArea& staging) {
  if (!staging.IsRealFolder(staging.OldFolder())) return;
  for (const std::string& name : app.files().List(staging.OldFolder())) {
    if (!EntryNameProblem(name).empty() || IsInstallerName(name)) continue;
    IgnoringErrors([&] { PutOldFileBack(app, staging, name); });
  }
}

}  // namespace

void RecoverInterruptedInstallation(RunContext& run) {
  const AppDirectory& app = run.app;
  StagingArea staging(app);
  IgnoringErrors([&] { TidyStagingLeftovers(app); });
  std::optional<RunError> failure;
  if (staging.IsFolder() && staging.HasJournal()) {
    bool finished = false;
    try {
      Placement placement(app, staging, staging.ReadJournal());
      finished = placement.FinishOrUndo();
    } catch (const UnreadableJournal&) {
      IgnoringErrors([&] { PutBackOldFiles(app, staging); });
    } catch (const std::exception& error) {
      // Old files that could not all go back, the new release not whole.
      failure = RunError(error.what());
    }
    // Kept while old/ holds a file that is the only copy of the old one: a
    // later start, once what held its name lets go, finishes or undoes.
    // (A journal that only could not be retired fails nothing.)
    if (!SettleStagingArea(staging, finished) && !finished && !failure) {
      bool holds_old_files = true;
      IgnoringErrors([&] { holds_old_files = staging.HoldsOldFiles(); });
      if (holds_old_files) failure = RunError("an old file could not go back yet");
    }
  }
  IgnoringErrors([&] { RemoveLeftoverPackage(app); });
  IgnoringErrors([&] { staging.Clear(); });
  if (failure) throw *failure;
}

}  // namespace tuvelu
