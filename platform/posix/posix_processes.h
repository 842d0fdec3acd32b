#pragma once

// Processes the run starts, carried out by their purpose:
// - the main program: its path and arguments as separate words (no shell),
//   detached in a session of its own and never waited for; a program that
//   cannot be executed raises SystemError with the exec error. Its path is
//   looked up as the file system given meets names (as Windows does: a
//   "TUVEL.EXE" on disk is the "tuvel.exe" asked for);
// - the DNS cache flush: the resolver's flush command where the system has
//   one, skipped quietly otherwise;
// - the stop of the main program: SIGKILL to every process of the same user
//   whose name is the image name after "/IM" (in any case, as Windows
//   matches image names), without waiting for them.
// A hidden window style maps to standard input, output and error on
// /dev/null; a normal window keeps the updater's output and error.

#include <string>
#include <vector>

#include "platform/posix/posix_files.h"
#include "platform/services.h"

namespace tuvelu::posix {

class PosixProcessLauncher : public ProcessLauncher {
 public:
  // Programs by their paths as given.
  PosixProcessLauncher() = default;
  // The main program's path looked up through `files` (the updater's, confined
  // to the application directory), which must outlive the launcher.
  explicit PosixProcessLauncher(const PosixFileSystem& files) : files_(&files) {}
  std::unique_ptr<StartedProcess> Start(const Command& command) override;

 private:
  const PosixFileSystem* files_ = nullptr;
};

// Starts `program` (a path) with `arguments`, detached; returns once the new
// program runs, or raises the error that kept it from running.
void StartDetached(const std::string& program, const std::vector<std::string>& arguments, WindowStyle style);

// Sends SIGKILL to every process of the calling user, other than this one,
// whose command name or executable file name is `image_name` as Windows
// compares names (SameFileName). Returns how
// many were signalled.
int KillProcessesNamed(const std::string& image_name);

}  // namespace tuvelu::posix
