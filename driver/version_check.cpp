/*
 * Decides whether a run has to install anything. The installed and the offered version are
 * gathered into the run context, then compared, and a missing main program forces an installation
 * whatever the comparison said. The comparison needs both versions read first, and the main
 * program check must come after the remote check, which clears update_needed when it gives up.
 */
#include "driver/version_check.h"

#include <chrono>

#include "vocabulary/version_order.h"
#include "transfer/transfer.h"

namespace tuvelu {
namespace {

constexpr std::size_t kReadBlock = 4096;

}  // namespace

void ReadInstalledVersion(RunContext& run) {
  if (!run.app.AppFileExists(kVersionFileName)) {
    run.installed_version.clear();
    return;
  }
  std::unique_ptr<ReadableFile> file = run.platform.files.OpenRead(run.app.AppPath(kVersionFileName));
  std::string bytes;
  std::uint8_t block[kReadBlock];
  // Gathers the first line block by block. A part shorter than its chunk means the line ended
  // there; a full 4096-byte chunk without an end moves offset to 4096 and reads on.
  for (std::uint64_t offset = 0;;) {
    const std::size_t count = file->ReadAt(offset, block);
    if (count == 0 && offset == 0) {
      // A file of zero bytes has no first line to read.
      throw SystemError(62, "input past end of file: " + run.app.AppPath(kVersionFileName));
    }
    if (count == 0) break;
    const std::string_view chunk(reinterpret_cast<const char*>(block), count);
    const std::string_view line_part = FirstLine(chunk);
    bytes.append(line_part);
    if (line_part.size() != chunk.size()) break;
    offset += count;
  }
  file.reset();
  // Decoded only once the line is complete, so a character split between two blocks stays whole.
  run.installed_version = run.platform.system.DecodeAnsiText(bytes);
}

void CheckRemoteVersion(RunContext& run) {
  for (int attempt = 1; attempt <= kAttempts; ++attempt) {
    SleepBeforeAttempt(run, attempt);
    run.remote_version = FetchRemoteVersion(run);
    if (!run.remote_version.empty()) return;
    run.window.SetStatusText(kCheckRetryStatus);
    run.window.PumpMessages();
  }
  // Giving up is not an error: nothing is thrown, and the run goes on with the installed version.
  run.platform.dialogs.ShowMessage(
      "Hay fallas de conexión a internet en esta PC.\r\n"
      "Compruebe que está conectado a internet para poder comprobar si hay actualizaciones.",
      MessageIcon::kWarning, kAppTitle);
  run.remote_version.clear();
  run.update_needed = false;
}

void DecideUpdate(RunContext& run) {
  // Only ever raises the flag; an empty offer leaves it untouched.
  if (!run.remote_version.empty() && SortsAfter(run.remote_version, run.installed_version)) {
    run.update_needed = true;
  }
}

void CheckMainExecutable(RunContext& run) {
  if (run.app.AppFileExists(kMainProgramName)) return;
  run.platform.dialogs.ShowMessage(
      "Faltan archivos del sistema Tuvel. Verifique la configuración del antivirus de su "
      "sistema.\r\n"
      "Se reinstalara la última actualización.",
      MessageIcon::kWarning, kAppTitle);
  run.update_needed = true;
}

}  // namespace tuvelu
