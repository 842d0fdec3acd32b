/*
 * Runs real shell scripts and copies of /bin/sleep from a temporary directory to check how
 * programs are started, how start errors surface and how processes are killed by image name. A
 * detached program cannot be waited for, so its script writes a result file and then creates a
 * matching .done file, which the test polls for. Victims of the kill tests are forked by the test
 * itself, so waitpid can tell whether they ended and by which signal. The last two tests pass
 * command records to the launcher and look for the same effects.
 */
#include "platform/posix/posix_processes.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <thread>

namespace tuvelu::posix {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

class PosixProcessesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string pattern = (fs::temp_directory_path() / "tuvelu-processes-XXXXXX").string();
    // mkdtemp replaces the six X's inside this buffer, so pattern names the real directory only
    // after the call.
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    root_ = pattern;
    // mkdtemp creates the directory with mode 0700, which would stop a child running as uid 65534
    // from reaching its program.
    fs::permissions(root_, fs::perms::all);  // reachable by another user too
  }
  void TearDown() override { fs::remove_all(root_); }

  std::string Path(const std::string& name) const { return (root_ / name).string(); }

  void WriteProgram(const std::string& name, const std::string& text, fs::perms perms = fs::perms::all) {
    // The temporary stream closes at the end of this statement; executing a file that is still
    // open for writing can fail with ETXTBSY.
    std::ofstream(Path(name), std::ios::binary) << text;
    fs::permissions(Path(name), perms);
  }

  // Waits for a file that a started program writes, as it runs on its own.
  std::string AwaitFile(const std::string& name) {
    for (auto deadline = std::chrono::steady_clock::now() + 10s; std::chrono::steady_clock::now() < deadline;) {
      // Scripts create the .done file last, so once it exists the result file is complete and no
      // half-written text is read.
      if (fs::exists(Path(name + ".done"))) {
        std::ifstream in(Path(name), std::ios::binary);
        return {std::istreambuf_iterator<char>(in), {}};
      }
      std::this_thread::sleep_for(10ms);
    }
    ADD_FAILURE() << "the program did not run";
    return {};
  }

  // Forks a direct child that the caller must reap. Exit status 126 means the user switch failed,
  // 127 that exec failed.
  pid_t StartChild(const std::string& program, const std::vector<std::string>& args, uid_t as_user = ::getuid()) {
    pid_t pid = ::fork();
    if (pid == 0) {
      // The group has to change first: after setuid gives up root, setgid would be refused.
      if (as_user != ::getuid() && (::setgid(as_user) != 0 || ::setuid(as_user) != 0)) ::_exit(126);
      // argv only borrows the strings' buffers, which stay alive until exec replaces the process
      // image.
      std::vector<char*> argv{const_cast<char*>(program.c_str())};
      for (const auto& arg : args) argv.push_back(const_cast<char*>(arg.c_str()));
      argv.push_back(nullptr);
      ::execv(program.c_str(), argv.data());
      ::_exit(127);
    }
    return pid;
  }

  fs::path root_;
};

TEST_F(PosixProcessesTest, ArgumentsArriveAsSeparateWordsAndNoChildIsLeft) {
  WriteProgram("tuvel.exe",
               "#!/bin/sh\n"
               "for word in \"$0\" \"$@\"; do printf '%s\\n' \"$word\"; done > \"$(dirname \"$0\")/record\"\n"
               "touch \"$(dirname \"$0\")/record.done\"\n");
  // Each word would change if the arguments were joined and parsed by a shell: one would split,
  // one lose its quotes, one expand and run a second command.
  const std::vector<std::string> args = {"-actualizacionCompletada", "two words", "\"quoted\"", "$HOME;ls"};
  StartDetached(Path("tuvel.exe"), args, WindowStyle::kNormalActivated);

  int status = 0;
  // ECHILD means no child at all, running or zombie, so any helper process must be reaped before
  // StartDetached returns.
  EXPECT_EQ(::waitpid(-1, &status, WNOHANG), -1);  // nothing of ours left to reap
  EXPECT_EQ(errno, ECHILD);
  EXPECT_EQ(AwaitFile("record"), Path("tuvel.exe") + "\n-actualizacionCompletada\ntwo words\n\"quoted\"\n$HOME;ls\n");
}

TEST_F(PosixProcessesTest, WindowStyleChoosesTheStandardStreams) {
  // Inside $(...) the variable $$ is still the script's own pid, so readlink reports the script's
  // streams and not the substitution's pipe.
  WriteProgram("streams",
               "#!/bin/sh\n"
               "streams=$(readlink /proc/$$/fd/0 /proc/$$/fd/1 /proc/$$/fd/2)\n"
               "printf '%s\\n' \"$streams\" > \"$(dirname \"$0\")/$1\"\n"
               "touch \"$(dirname \"$0\")/$1.done\"\n");
  auto own = [](int fd) { return fs::read_symlink("/proc/self/fd/" + std::to_string(fd)).string(); };

  StartDetached(Path("streams"), {"hidden"}, WindowStyle::kHidden);
  EXPECT_EQ(AwaitFile("hidden"), "/dev/null\n/dev/null\n/dev/null\n");
  StartDetached(Path("streams"), {"normal"}, WindowStyle::kNormalActivated);
  // Standard input is still /dev/null here, while output and error are the very files or pipes
  // this test process has open.
  EXPECT_EQ(AwaitFile("normal"), "/dev/null\n" + own(1) + "\n" + own(2) + "\n");
}

TEST_F(PosixProcessesTest, AProgramThatCannotRunRaisesItsError) {
  WriteProgram("not-executable", "#!/bin/sh\n", fs::perms::owner_read | fs::perms::owner_write);
  // The length is explicit because the literal contains zero bytes; without it the string would
  // end after 3 bytes instead of 8.
  WriteProgram("garbage.exe", std::string("MZ\x90\0\3\0\0\0", 8));
  fs::create_directory(Path("folder.exe"));
  const struct {
    std::string program;
    long error;
  } cases[] = {
      {Path("missing.exe"), ENOENT},
      {Path("not-executable"), EACCES},
      {Path("garbage.exe"), ENOEXEC},
      {Path("folder.exe"), EACCES},
  };
  for (const auto& c : cases) {
    try {
      StartDetached(c.program, {"-actualizacionCompletada"}, WindowStyle::kNormalActivated);
      // Reached only if nothing was thrown. The failure is not fatal, so the remaining cases still
      // run.
      ADD_FAILURE() << c.program << " started";
    } catch (const SystemError& error) {
      EXPECT_EQ(error.code(), c.error) << c.program << ": " << error.what();
    }
  }
}

TEST_F(PosixProcessesTest, StopKillsOnlyTheUsersProcessesOfThatName) {
  // A copied binary is matched by its executable's name; a script by its
  // command name, which the kernel cuts to 15 bytes.
  fs::copy_file("/bin/sleep", Path("victim.exe"));
  // This name has 20 characters, so the command name becomes "long-victim-nam", while the running
  // executable is the shell.
  WriteProgram("long-victim-name.exe", "#!/bin/sh\nwhile :; do sleep 1; done\n");
  fs::copy_file("/bin/sleep", Path("bystander.exe"));

  pid_t binary = StartChild(Path("victim.exe"), {"60"});
  pid_t script = StartChild(Path("long-victim-name.exe"), {});
  pid_t bystander = StartChild(Path("bystander.exe"), {"60"});
  // Only root can start a process as another user. That process has the victim's name too, yet the
  // first kill below must still count 1.
  pid_t other_user = ::geteuid() == 0 ? StartChild(Path("victim.exe"), {"60"}, 65534) : -1;
  // Until exec, a forked child still runs the test's own executable and would not match by name.
  std::this_thread::sleep_for(300ms);  // let the children exec

  // Image names match in any case, as on Windows.
  EXPECT_EQ(KillProcessesNamed("Victim.EXE"), 1);
  EXPECT_EQ(KillProcessesNamed("long-victim-name.exe"), 1);

  for (pid_t killed : {binary, script}) {
    int status = 0;
    ASSERT_EQ(::waitpid(killed, &status, 0), killed);
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL);
  }
  for (pid_t spared : {bystander, other_user}) {
    // Besides skipping the absent process, this keeps -1 away from kill, where it would signal
    // every process the user may signal.
    if (spared < 0) continue;
    int status = 0;
    // With WNOHANG, 0 means the child is still running; an ended one would return its pid.
    EXPECT_EQ(::waitpid(spared, &status, WNOHANG), 0) << "a process that should run on was ended";
    ::kill(spared, SIGKILL);
    ::waitpid(spared, &status, 0);
  }
}

// The main program is found as Windows finds it: "tuvel.exe" asked, the
// "TUVEL.EXE" that a package installed is started.
TEST_F(PosixProcessesTest, MainProgramIsStartedByItsNameOnDisk) {
  WriteProgram("TUVEL.EXE",
               "#!/bin/sh\n"
               "printf '%s' \"$0\" > \"$(dirname \"$0\")/record\"\n"
               "touch \"$(dirname \"$0\")/record.done\"\n");
  const PosixFileSystem files(root_.string());
  PosixProcessLauncher launcher(files);
  // On a case-sensitive file system the requested path does not exist, so the start succeeds only
  // if the name is looked up ignoring case.
  launcher.Start({CommandPurpose::kStartMainProgram, "", Path("tuvel.exe"), {"-actualizacionCompletada"},
                  WindowStyle::kNormalActivated});
  EXPECT_EQ(AwaitFile("record"), Path("TUVEL.EXE"));
}

TEST_F(PosixProcessesTest, StopCommandTakesTheImageNameFromItsArguments) {
  fs::copy_file("/bin/sleep", Path("stand-in.exe"));
  pid_t pid = StartChild(Path("stand-in.exe"), {"60"});
  std::this_thread::sleep_for(300ms);
  PosixProcessLauncher launcher;
  launcher.Start({CommandPurpose::kStopMainProgram, "taskkill /IM stand-in.exe /F", "taskkill",
                  {"/IM", "stand-in.exe", "/F"}, WindowStyle::kHidden});
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL);

  // Without /IM there is no image name to kill by, and the launcher must throw rather than return
  // quietly.
  EXPECT_THROW(launcher.Start({CommandPurpose::kStopMainProgram, "taskkill /F", "taskkill", {"/F"},
                               WindowStyle::kHidden}),
               SystemError);
}

}  // namespace
}  // namespace tuvelu::posix
