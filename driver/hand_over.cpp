#include "driver/hand_over.h"

#include <chrono>


namespace tuvelu {
namespace {

constexpr std::chrono::milliseconds kStopCommandWait{10000};

}  // namespace

Command MainProgramCommand(const AppDirectory& app) {
  const std::string program = app.AppPath(kMainProgramName);
  return {CommandPurpose::kStartMainProgram, "\"" + program + "\" " + kCompletionSwitch, program,
          {kCompletionSwitch}, WindowStyle::kNormalActivated};
}

void HandOver(RunContext& run) {
  if (run.app.AppFileExists(kMainProgramName)) {
    // The stop of the old main program is not waited for while the update
    // runs; a fast update could otherwise have it end the new one.
    if (run.stop_command) run.stop_command->WaitForExit(kStopCommandWait);
    run.platform.processes.Start(MainProgramCommand(run.app));
  } else {
    run.platform.dialogs.ShowMessage(
        "Faltan archivos del sistema Tuvel.\r\n"
        "Verifique la configuración del antivirus de su sistema, y vuelva a iniciar el sistema "
        "para reinstalar la actualización.",
        MessageIcon::kError, kAppTitle);
    run.app.DeleteAppFile(kVersionFileName);
  }
  run.window.SetBusyCursor(false);
  run.window.UnloadWindow();
}

}  // namespace tuvelu
