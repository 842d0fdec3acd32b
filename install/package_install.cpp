#include <algorithm>
#include <chrono>
#include <optional>
#include <set>
#include <span>

#include "driver/phases.h"
#include "install/entry_names.h"
#include "install/publisher_check.h"
#include "install/zip_reader.h"
#include "transfer/transfer.h"

namespace tuvelu {
namespace {

constexpr int kWaitLimit = 300;
constexpr std::chrono::milliseconds kWaitPause{16};

constexpr char kJournalHeader[] = "tuvelu placement 1";
constexpr std::uint64_t kJournalLimit = 1 << 20;

void IgnoringErrors(const auto& step) {
  try {
    step();
  } catch (const std::exception&) {
  }
}

// The installation's own folder in the application directory, on its volume,
// so that every move is a rename:
//   new/NAME   the package's files, expanded and checked in full
//   old/NAME   the files the placement moved out of the way
//   journal    the names to place, in order; written once the package is
//              staged whole, it says a placement may be under way
// Which names are placed shows in the folders themselves: a name whose new
// file is no longer staged has been placed.
class StagingArea {
 public:
  explicit StagingArea(const AppDirectory& app)
      : files_(app.files()), path_(app.AppPath(kStagingDirectoryName)), separator_(app.separator()) {}

  std::string NewPath(std::string_view name) const { return Join(Join(path_, "new"), name); }
  std::string OldPath(std::string_view name) const { return Join(Join(path_, "old"), name); }
  std::string JournalPath() const { return Join(path_, "journal"); }

  bool Exists() const { return files_.Attributes(path_).exists; }
  bool HasJournal() const {
    const FileAttributes attributes = files_.Attributes(JournalPath());
    return attributes.exists && !attributes.directory && !attributes.link;
  }

  void Create() {
    files_.MakeDirectory(path_);
    files_.MakeDirectory(Join(path_, "new"));
    files_.MakeDirectory(Join(path_, "old"));
  }

  // Written aside and renamed into place, so a journal is whole or absent.
  void WriteJournal(const std::vector<std::string>& names) {
    std::string text = std::string(kJournalHeader) + "\n";
    for (const std::string& name : names) text += name + "\n";
    const std::string draft = Join(path_, "journal.part");
    std::unique_ptr<WritableFile> file = files_.OpenWrite(draft);
    file->Append(std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
    file->Close();
    file.reset();
    files_.Rename(draft, JournalPath());
  }

  // The names of a journal; a journal that is not one the installer wrote
  // raises, and its names are plain names of the application directory.
  std::vector<std::string> ReadJournal() const {
    std::unique_ptr<ReadableFile> file = files_.OpenRead(JournalPath());
    const std::uint64_t size = file->Size();
    if (size > kJournalLimit) throw RunError("journal too large");
    std::string text(static_cast<std::size_t>(size), '\0');
    const std::size_t read =
        file->ReadAt(0, std::span(reinterpret_cast<std::uint8_t*>(text.data()), text.size()));
    text.resize(read);
    std::vector<std::string> lines;
    for (std::size_t start = 0; start < text.size();) {
      const std::size_t end = text.find('\n', start);
      if (end == std::string::npos) throw RunError("journal cut short");
      lines.push_back(text.substr(start, end - start));
      start = end + 1;
    }
    if (lines.empty() || lines.front() != kJournalHeader) throw RunError("not a placement journal");
    lines.erase(lines.begin());
    std::set<std::u16string> seen;
    for (const std::string& name : lines) {
      if (!EntryNameProblem(name).empty() || SameFileName(name, kStagingDirectoryName) ||
          !seen.insert(FileNameKey(name)).second) {
        throw RunError("journal names a file it cannot: " + name);
      }
    }
    return lines;
  }

  // The journal goes first: a staging area without one holds nothing to place.
  void Remove() {
    if (HasJournal()) files_.Remove(JournalPath());
    files_.RemoveTree(path_);
  }

 private:
  std::string Join(const std::string& folder, std::string_view name) const {
    std::string path = folder;
    path += separator_;
    path += name;
    return path;
  }

  FileSystem& files_;
  std::string path_;
  char separator_;
};

// Places staged files, each after the file it replaces has been moved aside,
// and can put everything back.
class Placement {
 public:
  Placement(const AppDirectory& app, const StagingArea& staging, std::vector<std::string> names)
      : app_(app), files_(app.files()), staging_(staging), names_(std::move(names)) {}

  // Before anything moves: every destination must be a name that can be
  // moved aside (any file or link, whatever its attributes), not a folder.
  void CheckDestinations() {
    for (const std::string& name : names_) {
      if (!Staged(name)) continue;
      const FileAttributes attributes = files_.Attributes(app_.AppPath(name));
      if (!attributes.exists) continue;
      if (attributes.directory && !attributes.link) throw RunError("a folder is in the way: " + name);
      files_.CheckMovable(app_.AppPath(name));
    }
  }

  // Places one name; a name already placed is left as it is.
  void Place(const std::string& name) {
    if (!Staged(name)) return;
    const std::string destination = app_.AppPath(name);
    if (files_.Attributes(destination).exists) files_.Rename(destination, staging_.OldPath(name));
    files_.Rename(staging_.NewPath(name), destination);
  }

  // Puts every old file back where it was, last placed first, going on past
  // a failure; raises when any did not go back.
  void RollBack() {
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

  const std::vector<std::string>& names() const { return names_; }

 private:
  bool Staged(const std::string& name) const { return files_.Attributes(staging_.NewPath(name)).exists; }

  const AppDirectory& app_;
  FileSystem& files_;
  const StagingArea& staging_;
  std::vector<std::string> names_;
};

// Reads and checks the whole package into the staging area. Returns the
// names in the order they are to be placed: the version file last, so that
// it only changes once every other file is new.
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
  for (const ZipEntry& entry : zip.entries()) {
    run.window.PumpMessages();
    std::unique_ptr<WritableFile> staged = files.OpenWrite(staging.NewPath(entry.name));
    zip.Extract(entry, *staged);
    staged->Close();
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

// A package, or a link in its place, left by a run that ended before it
// deleted it; never a folder.
void RemoveLeftoverPackage(const AppDirectory& app) {
  const FileAttributes attributes = app.files().Attributes(app.AppPath(kPackageFileName));
  if (attributes.exists && (!attributes.directory || attributes.link)) {
    app.files().RemoveTree(app.AppPath(kPackageFileName));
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
  staging.Remove();
  std::vector<std::string> names;
  try {
    names = ExpandIntoStaging(run, staging);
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
