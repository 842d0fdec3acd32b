#include <algorithm>
#include <chrono>

#include "driver/phases.h"
#include "install/entry_names.h"
#include "install/publisher_check.h"
#include "install/zip_reader.h"
#include "transfer/transfer.h"

namespace tuvelu {
namespace {

constexpr int kWaitLimit = 300;
constexpr std::chrono::milliseconds kWaitPause{16};

class StagingArea {
 public:
  explicit StagingArea(const AppDirectory& app)
      : files_(app.files()), path_(app.AppPath(kStagingDirectoryName)), separator_(app.separator()) {}

  std::string PathOf(std::string_view name) const {
    std::string path = path_;
    path += separator_;
    path += name;
    return path;
  }

  // Removes whatever a run stopped half-way left behind.
  void Clear() {
    const FileAttributes attributes = files_.Attributes(path_);
    if (!attributes.exists) return;
    if (!attributes.directory) {
      files_.Remove(path_);
      return;
    }
    for (const std::string& name : files_.List(path_)) files_.Remove(PathOf(name));
    files_.RemoveEmptyDirectory(path_);
  }

  void Create() { files_.MakeDirectory(path_); }

  void RemoveIfEmpty() {
    try {
      files_.RemoveEmptyDirectory(path_);
    } catch (const std::exception&) {
      // An empty folder left behind is cleared by the next installation.
    }
  }

 private:
  FileSystem& files_;
  std::string path_;
  char separator_;
};

// Reads and checks the whole package into the staging area; on any failure
// the staging area is removed and the application directory is untouched.
// Returns the names in the order they are to be placed: the version file
// last, so that it only changes once every other file is new.
std::vector<std::string> ExpandIntoStaging(RunContext& run, StagingArea& staging) {
  FileSystem& files = run.platform.files;
  std::unique_ptr<ReadableFile> package = files.OpenRead(run.app.AppPath(kPackageFileName));
  CheckPublisherSignature(run, *package);
  // Names stored without the UTF-8 flag are read as the system's own archive
  // view reads them.
  ZipReader zip(*package, [&run](std::string_view bytes) {
    return run.platform.system.DecodeOemText(bytes);
  });
  CheckEntryNames(zip.entries());

  staging.Create();
  try {
    for (const ZipEntry& entry : zip.entries()) {
      run.window.PumpMessages();
      std::unique_ptr<WritableFile> staged = files.OpenWrite(staging.PathOf(entry.name));
      zip.Extract(entry, *staged);
      staged->Close();
    }
  } catch (const std::exception&) {
    try {
      staging.Clear();
    } catch (const std::exception&) {
    }
    throw;
  }

  std::vector<std::string> names;
  names.reserve(zip.entries().size());
  for (const ZipEntry& entry : zip.entries()) names.push_back(entry.name);
  std::stable_partition(names.begin(), names.end(), [](const std::string& name) {
    return !SameFileName(name, kVersionFileName);
  });
  return names;
}

void WaitForFile(RunContext& run, const std::string& name) {
  for (int tests = 0; !run.app.FileExists(name);) {
    run.platform.system.Sleep(kWaitPause);
    if (++tests > kWaitLimit) throw RunError("the installed file did not appear: " + name);
  }
}

}  // namespace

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
  const std::vector<std::string> names = ExpandIntoStaging(run, staging);

  for (const std::string& name : names) {
    run.window.PumpMessages();
    run.app.DeleteAppFile(name);
    run.platform.files.Rename(staging.PathOf(name), run.app.AppPath(name));
  }
  run.window.PumpMessages();
  for (const std::string& name : names) {
    WaitForFile(run, name);
    run.window.PumpMessages();
  }
  run.app.DeleteAppFile(kPackageFileName);
  staging.RemoveIfEmpty();
}

}  // namespace tuvelu
