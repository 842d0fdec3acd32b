#include "platform/posix/posix_processes.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <fstream>

#include "platform/file_names.h"
#include "platform/posix/posix_error.h"

namespace tuvelu::posix {
namespace {

// Where the resolver's flush command may be: system locations only, never a
// search of the caller's PATH.
constexpr std::array<const char*, 2> kResolverFlushPrograms = {"/usr/bin/resolvectl", "/bin/resolvectl"};

constexpr std::size_t kCommandNameLength = 15;

struct ChildReport {
  int stage;  // which step failed in the child
  int error;  // its errno
};

enum ChildStage { kStageFork = 1, kStageSession = 2, kStageStreams = 3, kStageExec = 4 };

std::string StageText(int stage) {
  switch (stage) {
    case kStageFork: return "fork";
    case kStageSession: return "setsid";
    case kStageStreams: return "redirect standard streams";
    default: return "exec";
  }
}

// Only async-signal-safe calls from here on: this runs in a forked child.
[[noreturn]] void ReportAndExit(int report_fd, int stage) {
  ChildReport report{stage, errno};
  ssize_t ignored = ::write(report_fd, &report, sizeof report);
  (void)ignored;
  ::_exit(127);
}

bool RedirectToNull(int null_fd, int target) { return ::dup2(null_fd, target) == target; }

void RunGrandchild(const char* path, char* const* argv, int null_fd, bool quiet, int report_fd) {
  if (!RedirectToNull(null_fd, STDIN_FILENO)) ReportAndExit(report_fd, kStageStreams);
  if (quiet && (!RedirectToNull(null_fd, STDOUT_FILENO) || !RedirectToNull(null_fd, STDERR_FILENO))) {
    ReportAndExit(report_fd, kStageStreams);
  }
  ::execv(path, argv);
  ReportAndExit(report_fd, kStageExec);
}

std::string ReadSmallFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::string text;
  std::getline(in, text, '\0');
  return text;
}

std::string ImageNameArgument(const Command& command) {
  const auto& args = command.arguments;
  for (std::size_t i = 0; i + 1 < args.size(); ++i) {
    if (args[i] == "/IM" || args[i] == "/im") return args[i + 1];
  }
  throw SystemError(EINVAL, "stop command without an image name: " + command.command_line);
}

}  // namespace

void StartDetached(const std::string& program, const std::vector<std::string>& arguments, WindowStyle style) {
  // Everything the children need is made before fork: after it, the child
  // of a process with other threads may only make async-signal-safe calls.
  std::vector<std::string> words;
  words.push_back(program);
  words.insert(words.end(), arguments.begin(), arguments.end());
  std::vector<char*> argv;
  for (std::string& word : words) argv.push_back(word.data());
  argv.push_back(nullptr);

  UniqueFd null_fd(::open("/dev/null", O_RDWR | O_CLOEXEC));
  if (!null_fd.valid()) ThrowErrno("open /dev/null");
  int pipe_fds[2];
  if (::pipe2(pipe_fds, O_CLOEXEC) != 0) ThrowErrno("pipe");
  UniqueFd report_read(pipe_fds[0]);
  UniqueFd report_write(pipe_fds[1]);
  const bool quiet = style == WindowStyle::kHidden;

  // Two forks: the intermediate child starts a new session, forks the program
  // and exits at once, so the program is re-parented to init and never becomes
  // a zombie of ours. The report pipe closes on a successful exec.
  pid_t child = ::fork();
  if (child < 0) ThrowErrno("start '" + program + "': fork");
  if (child == 0) {
    if (::setsid() < 0) ReportAndExit(report_write.get(), kStageSession);
    pid_t grandchild = ::fork();
    if (grandchild < 0) ReportAndExit(report_write.get(), kStageFork);
    if (grandchild == 0) RunGrandchild(argv[0], argv.data(), null_fd.get(), quiet, report_write.get());
    ::_exit(0);
  }
  report_write.Close();
  int status = 0;
  while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
  }

  ChildReport report{};
  ssize_t got;
  while ((got = ::read(report_read.get(), &report, sizeof report)) < 0 && errno == EINTR) {
  }
  if (got == static_cast<ssize_t>(sizeof report)) {
    ThrowErrno("start '" + program + "': " + StageText(report.stage), report.error);
  }
}

int KillProcessesNamed(const std::string& image_name) {
  DIR* proc = ::opendir("/proc");
  if (proc == nullptr) ThrowErrno("list /proc");
  std::unique_ptr<DIR, int (*)(DIR*)> closer(proc, ::closedir);
  const uid_t me = ::getuid();
  const pid_t self = ::getpid();
  int signalled = 0;
  while (const dirent* entry = ::readdir(proc)) {
    const std::string name = entry->d_name;
    if (name.empty() || !std::all_of(name.begin(), name.end(), [](char c) { return c >= '0' && c <= '9'; })) {
      continue;
    }
    const pid_t pid = static_cast<pid_t>(std::stol(name));
    const std::string dir = "/proc/" + name;
    struct stat info {};
    if (pid == self || ::stat(dir.c_str(), &info) != 0 || info.st_uid != me) continue;

    std::string command_name = ReadSmallFile(dir + "/comm");
    if (!command_name.empty() && command_name.back() == '\n') command_name.pop_back();
    std::string executable(4096, '\0');
    ssize_t length = ::readlink((dir + "/exe").c_str(), executable.data(), executable.size());
    executable.resize(length > 0 ? static_cast<std::size_t>(length) : 0);
    const std::string executable_name = executable.substr(executable.find_last_of('/') + 1);

    // The kernel keeps at most 15 bytes of a command name.
    const bool command_matches = SameFileName(command_name, image_name.substr(0, kCommandNameLength));
    if (command_matches || SameFileName(executable_name, image_name)) {
      if (::kill(pid, SIGKILL) == 0) ++signalled;
    }
  }
  return signalled;
}

namespace {

// Started processes are detached at once (the stop is carried out in this
// process before Start returns), so there is nothing left to wait for.
class DetachedProcess final : public StartedProcess {
 public:
  bool WaitForExit(std::chrono::milliseconds) override { return true; }
};

}  // namespace

std::unique_ptr<StartedProcess> PosixProcessLauncher::Start(const Command& command) {
  switch (command.purpose) {
    case CommandPurpose::kStartMainProgram:
      StartDetached(files_ != nullptr ? files_->PathOnDisk(command.program) : command.program,
                    command.arguments, command.style);
      break;
    case CommandPurpose::kFlushDnsCache:
      for (const char* program : kResolverFlushPrograms) {
        if (::access(program, X_OK) == 0) {
          StartDetached(program, {"flush-caches"}, WindowStyle::kHidden);
          break;
        }
      }
      break;  // without a resolver there is no cache to flush
    case CommandPurpose::kStopMainProgram:
      KillProcessesNamed(ImageNameArgument(command));
      break;
  }
  return std::make_unique<DetachedProcess>();
}

}  // namespace tuvelu::posix
