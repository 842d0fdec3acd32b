#include "driver/update_run.h"

#include <tuple>

#include "driver/hand_over.h"
#include "driver/version_check.h"
#include "install/recovery.h"
#include "install/update_phase.h"
#include "install/version_record.h"
#include "vocabulary/ignoring_errors.h"

namespace tuvelu {
namespace {

struct FailureMessage {
  const char* text;
  MessageIcon icon;
};

FailureMessage MessageFor(FailureKind kind) {
  switch (kind) {
    case FailureKind::kReadVersionFailure:
      return {"Ha ocurrido un error al leer la versión del sistema instalada.\r\n"
              "Intente iniciar el sistema de nuevo.",
              MessageIcon::kError};
    case FailureKind::kConnectionFailure:
      return {"Hay fallas de conexión a internet en esta PC.\r\n"
              "Compruebe que está conectado a internet, verifique la configuración del "
              "cortafuegos, e inicie el sistema de nuevo.",
              MessageIcon::kWarning};
    case FailureKind::kFilesFailure:
      return {"No se puede realizar modificaciones en los archivos del sistema Tuvel.\r\n"
              "Cierre el sistema si está abierto, e intente iniciar el sistema de nuevo.",
              MessageIcon::kWarning};
    case FailureKind::kDownloadFailure:
      return {"Hay fallas de conexión a internet en esta PC.\r\n"
              "Compruebe que está conectado a internet para poder descargar las "
              "actualizaciones.",
              MessageIcon::kWarning};
  }
  return {"", MessageIcon::kWarning};
}

bool BeforeClockFloor(const LocalDateTime& now) {
  // 2025-01-12 00:00:00 local time.
  return std::tie(now.year, now.month, now.day) < std::make_tuple(2025, 1, 12);
}

void StartUp(RunContext& run) {
  UiServices& ui = run.platform.ui;
  IgnoringErrors([&] {
    try {
      ui.InitCommonControlsEx(CommonControlsRequest{});
    } catch (const FunctionMissing&) {
      ui.InitCommonControls();
    }
  });
  FormUpdate& window = run.window;
  IgnoringErrors([&] { window.OpenWindow(); });
  IgnoringErrors([&] { window.UnloadWindow(); });
  IgnoringErrors([&] { window.SetStatusTop(kStatusTopAlone); });
  IgnoringErrors([&] { window.OpenWindow(); });
  IgnoringErrors([&] { window.FocusWindow(); });
  IgnoringErrors([&] { window.RefreshWindow(); });
  IgnoringErrors([&] { window.SetBusyCursor(true); });
  IgnoringErrors([&] { run.platform.processes.Start(FlushDnsCommand()); });
}

// The user sees the kind's message; "ver.info" and "update.zip" go, so that
// the next start installs again. Any data file is already closed: its owner
// was unwound on the way here.
RunOutcome FailRun(RunContext& run, FailureKind kind) {
  IgnoringErrors([&] { run.window.SetBusyCursor(false); });
  const FailureMessage message = MessageFor(kind);
  IgnoringErrors([&] { run.platform.dialogs.ShowMessage(message.text, message.icon, kAppTitle); });
  IgnoringErrors([&] { run.app.DeleteAppFile(kVersionFileName); });
  IgnoringErrors([&] { run.app.DeleteAppFile(kPackageFileName); });
  // The window is not unloaded: it goes with the process, which ends now.
  return {RunEnd::kFailureExit, kind};
}

}  // namespace

Command FlushDnsCommand() {
  return {CommandPurpose::kFlushDnsCache, "ipconfig /flushdns", "ipconfig", {"/flushdns"},
          WindowStyle::kHidden};
}

RunOutcome UpdateRun(Platform& platform, const std::string& update_server_base,
                     const std::string& package_public_key, ParallelPieces parallel,
                     DifferentialDownload differential) {
  if (!platform.system.ClaimSingleInstance()) return {RunEnd::kSecondInstance};
  if (BeforeClockFloor(platform.system.Now())) {
    platform.dialogs.ShowMessage("Debe ajustar la fecha y hora del sistema.", MessageIcon::kError,
                                 kAppTitle);
    return {RunEnd::kClockTooEarly};
  }

  RunContext run(platform, update_server_base, package_public_key);
  run.parallel = parallel;
  run.differential = differential;
  StartUp(run);
  try {
    // Before the installed version is read: it must be that of the files.
    run.armed_failure = FailureKind::kFilesFailure;
    RecoverInterruptedInstallation(run);
    run.armed_failure = FailureKind::kReadVersionFailure;
    ReadInstalledVersion(run);
    // A build with a key records the installed version the first time it
    // reads one, and any higher one it finds (an installation an earlier run
    // finished at this start). A record it cannot write is no reason to stop:
    // the installation raises it again, and that one must succeed.
    if (!run.package_public_key.empty()) {
      IgnoringErrors([&] { KeepHighestVersion(run.app, run.installed_version); });
    }
    run.armed_failure = FailureKind::kConnectionFailure;
    CheckRemoteVersion(run);
    DecideUpdate(run);
    run.armed_failure = FailureKind::kFilesFailure;
    CheckMainExecutable(run);
    if (run.update_needed) ApplyUpdate(run);
    HandOver(run);
    return {RunEnd::kNormalEnd};
  } catch (const std::exception&) {
    return FailRun(run, *run.armed_failure);
  }
}

int ExitStatus(const RunOutcome& outcome) {
  switch (outcome.end) {
    case RunEnd::kNormalEnd:
      return 0;
    case RunEnd::kSecondInstance:
      return 3;
    case RunEnd::kClockTooEarly:
      return 4;
    case RunEnd::kFailureExit:
      return 10 + static_cast<int>(outcome.failure);
  }
  return 1;
}

}  // namespace tuvelu
