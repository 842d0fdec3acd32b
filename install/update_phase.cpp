#include "install/update_phase.h"

#include <chrono>

#include "install/placement.h"
#include "install/short_names.h"
#include "install/staging_area.h"
#include "install/version_record.h"
#include "transfer/transfer.h"
#include "vocabulary/ignoring_errors.h"

namespace tuvelu {
namespace {

constexpr int kWaitLimit = 300;
constexpr std::chrono::milliseconds kWaitPause{16};

void WaitForFile(RunContext& run, const std::string& name) {
  for (int tests = 0; !run.app.FileExists(name);) {
    run.platform.system.Sleep(kWaitPause);
    if (++tests > kWaitLimit) throw RunError("the installed file did not appear: " + name);
  }
}

}  // namespace

Command StopMainProgramCommand() {
  return {CommandPurpose::kStopMainProgram, "taskkill /IM tuvel.exe /F", "taskkill",
          {"/IM", kMainProgramName, "/F"}, WindowStyle::kHidden};
}

void StopMainProgram(RunContext& run) {
  run.stop_command = run.platform.processes.Start(StopMainProgramCommand());
}

void ApplyUpdate(RunContext& run) {
  FormUpdate& window = run.window;
  window.SetStatusText("Tuvel - Descargando actualizaciones");
  window.SetStatusTop(kStatusTopAboveBar);
  window.SetProgressValue(0);
  window.SetProgressText("{3}% descargado");
  window.ShowProgress(true);
  window.ResetProgressMode();
  window.RefreshProgress();
  window.RefreshWindow();
  StopMainProgram(run);

  run.armed_failure = FailureKind::kDownloadFailure;
  if (!DownloadPackage(run)) throw RunError("the package could not be downloaded");
  window.SetStatusText("Tuvel - Instalando actualizaciones");
  window.SetStatusTop(kStatusTopAlone);
  window.SetProgressValue(0);
  window.ShowProgress(false);
  window.RefreshWindow();

  run.armed_failure = FailureKind::kFilesFailure;
  InstallPackage(run);
}

void InstallPackage(RunContext& run) {
  StagingArea staging(run.app);
  run.window.PumpMessages();
  staging.Clear();
  std::vector<JournalEntry> entries;
  try {
    entries = StagePackage(run, staging);
  } catch (const std::exception&) {
    IgnoringErrors([&] { staging.Clear(); });
    throw;
  }
  Placement placement(run.app, staging, std::move(entries));
  try {
    placement.CheckDestinations();
    CheckShortNameAliases(run.app, placement.entries());
  } catch (const std::exception&) {
    IgnoringErrors([&] { staging.Clear(); });
    throw;
  }

  // From the journal on, a failure, a kill or a power cut is undone or
  // finished (at the next start); nothing here leaves a mixed application
  // directory. Every staged file is on the disk before the journal is, the
  // journal before the first move, the moves aside before the moves in, the
  // version file last, and every move before the package is deleted.
  try {
    staging.WriteJournal(placement.entries());
    run.window.PumpMessages();
    placement.PlaceAll();
    run.window.PumpMessages();
    for (const JournalEntry& entry : placement.entries()) {
      WaitForFile(run, entry.name);
      run.window.PumpMessages();
    }
    // The installation counts once its version is recorded: a build with a
    // key never goes below it again.
    if (!run.package_public_key.empty()) KeepHighestVersion(run.app, run.remote_version);
  } catch (const std::exception&) {
    // Put back, the staging area goes; or it stays, journal and all, for the
    // next start to finish or undo.
    IgnoringErrors([&] { placement.RollBack(); });
    SettleStagingArea(staging, false);
    throw;
  }
  // The release stands whole: a package that cannot be deleted now (a
  // scanner holding it) is a leftover that the next start removes, not a
  // reason to undo the installation.
  IgnoringErrors([&] { run.app.DeleteAppFile(kPackageFileName); });
  // What is left here is only what the update replaced, once every new file
  // reads back under its name; a program still running from it (the updater
  // itself) keeps it until a later start.
  SettleStagingArea(staging, placement.Finished());
}

}  // namespace tuvelu
