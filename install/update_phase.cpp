#include "install/update_phase.h"

#include <chrono>

#include "install/placement.h"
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
  staging.Remove();
  std::vector<std::string> names;
  try {
    names = StagePackage(run, staging);
    Placement(run.app, staging, names).CheckDestinations();
  } catch (const std::exception&) {
    IgnoringErrors([&] { staging.Remove(); });
    throw;
  }

  // From the journal on, a failure or a kill is undone or finished (at the
  // next start); nothing here leaves a mixed application directory.
  Placement placement(run.app, staging, names);
  try {
    staging.WriteJournal(names);
    for (const std::string& name : names) {
      run.window.PumpMessages();
      placement.Place(name);
    }
    run.window.PumpMessages();
    for (const std::string& name : names) {
      WaitForFile(run, name);
      run.window.PumpMessages();
    }
    run.app.DeleteAppFile(kPackageFileName);
    // The installation counts once its version is recorded: a build with a
    // key never goes below it again.
    if (!run.package_public_key.empty()) KeepHighestVersion(run.app, run.remote_version);
  } catch (const std::exception&) {
    // Put back, the staging area goes; or it stays, journal and all, for the
    // next start to finish.
    IgnoringErrors([&] {
      placement.RollBack();
      staging.Remove();
    });
    throw;
  }
  // What is left here is only what the update replaced; a program still
  // running from it (the updater itself) keeps it until the next start.
  IgnoringErrors([&] { staging.Remove(); });
}

}  // namespace tuvelu
