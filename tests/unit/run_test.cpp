// The whole run against the in-memory platform: guards, start-up, the road
// without an update, the failure exits and the hand-over.

#include "unit/test_support.h"

namespace tuvelu::testing {
namespace {

using ::testing::ElementsAre;

const char kTitle[] = "Tuvel - Instalador de actualizaciones";

// The installed state is version 2.0 with a main program. Against the server's default answer this
// is a run without an update; tests that want one change the offered version.
class UpdateRunTest : public RunTest {
 protected:
  void SetUp() override {
    fake.PutFile("ver.info", "2.0");
    fake.PutFile("tuvel.exe", "MZ old");
    Serve();
  }
};

TEST_F(UpdateRunTest, SecondInstanceEndsSilentlyWithNothingTouched) {
  fake.another_instance = true;
  fake.now = {2024, 1, 1, 0, 0, 0, 0};  // the clock is not even looked at
  const auto nodes_before = fake.nodes.size();
  EXPECT_EQ(Run(), RunOutcome{RunEnd::kSecondInstance});
  // The claim is the single recorded call, so there was no window, message, command or request.
  // The comparison of the file count confirms that nothing was created or deleted.
  EXPECT_THAT(fake.calls, ElementsAre("System.ClaimSingleInstance"));
  EXPECT_EQ(fake.nodes.size(), nodes_before);
  // Status 3 tells this end apart from the normal 0 and from the failure exits, which use 11 to
  // 14.
  EXPECT_EQ(ExitStatus(RunOutcome{RunEnd::kSecondInstance}), 3);
}

TEST_F(UpdateRunTest, ClockFloorIsMidnightOfTheTwelfthOfJanuary2025) {
  struct Case {
    LocalDateTime now;
    bool refused;
  };
  // The last refused instant is one millisecond before midnight. June 1999 has a later month than
  // January and 1 January 2026 an earlier day than the 12th, so a comparison that did not put the
  // year first would get them wrong.
  const Case cases[] = {
      {{2025, 1, 11, 23, 59, 59, 999}, true},
      {{2024, 12, 31, 12, 0, 0, 0}, true},
      {{1999, 6, 1, 0, 0, 0, 0}, true},
      {{2025, 1, 12, 0, 0, 0, 0}, false},
      {{2026, 1, 1, 0, 0, 0, 0}, false},
  };
  for (const Case& c : cases) {
    Scenario scenario;
    FakePlatform& clock_fake = scenario.fake;
    clock_fake.now = c.now;
    // No version file is put here, so an accepted clock may still lead to some other end. That is
    // why the accepted cases check only that the refusal did not happen and a window was made.
    clock_fake.PutFile("tuvel.exe", "MZ");
    const RunOutcome outcome = scenario.Run();
    if (c.refused) {
      EXPECT_EQ(outcome, RunOutcome{RunEnd::kClockTooEarly});
      ASSERT_EQ(clock_fake.messages.size(), 1u);
      EXPECT_EQ(clock_fake.messages[0].text, "Debe ajustar la fecha y hora del sistema.");
      EXPECT_EQ(clock_fake.messages[0].icon, MessageIcon::kError);
      EXPECT_EQ(clock_fake.messages[0].caption, kTitle);
      // The refusal comes before any window is created or command started; the message box is all
      // the user sees.
      EXPECT_EQ(clock_fake.windows_created, 0);
      EXPECT_TRUE(clock_fake.commands.empty());
    } else {
      EXPECT_NE(outcome.end, RunEnd::kClockTooEarly) << c.now.year;
      EXPECT_GT(clock_fake.windows_created, 0);
    }
  }
}

TEST_F(UpdateRunTest, StartUpBringsTheWindowUpTwiceThenPointerThenDnsFlush) {
  ASSERT_EQ(Run(), kNormalEnd);
  // Everything up to the version read, frame set-up included.
  std::vector<std::string> start_up;
  for (const std::string& call : fake.calls) {
    // Opening the version file marks the end of the start-up. Drawing calls are skipped below so
    // that the expected order does not depend on how the window is painted.
    if (call.rfind("Files.OpenRead", 0) == 0) break;
    if (call.rfind("Paint.", 0) == 0) continue;
    start_up.push_back(call);
  }
  // The calls that follow each creation of the window. They are inserted twice because the first
  // window is shown, destroyed and replaced by a second one, and only the second gets the status
  // position and the focus.
  const std::vector<std::string> frame = {
      "Window.RefreshWindow", "Ui.PumpMessages",     "Ui.DwmIsCompositionEnabled",
      "Ui.IsRemoteSession",   "Ui.RtlGetVersion",    "Window.SetRoundCornerPreference"};
  std::vector<std::string> expected = {"System.ClaimSingleInstance",
                                       "Ui.InitCommonControlsEx 8 65023", "Window.Create"};
  expected.insert(expected.end(), frame.begin(), frame.end());
  expected.insert(expected.end(), {"Window.Show", "Window.Destroy", "Window.Create"});
  expected.insert(expected.end(), frame.begin(), frame.end());
  expected.insert(expected.end(),
                  {"Window.SetStatusTop 360", "Window.Show", "Window.Focus",
                   "Window.RefreshWindow", "Ui.SetBusyCursor 1", "Start hidden ipconfig /flushdns"});
  EXPECT_EQ(start_up, expected);
}

TEST_F(UpdateRunTest, AfterStartUpTheWindowShowsTheCheckingLayout) {
  // Hold the run at its first request to look at the window.
  std::optional<FakePlatform::Surface> seen;
  // The surface has to be copied during the run, since the window is destroyed at the end. Only
  // the first request stores it; later ones would overwrite the checking layout. Each request is
  // still passed on to the server.
  fake.http = [&](const HttpRequest& request) {
    if (!seen) seen = fake.surface;
    return server(request);
  };
  ASSERT_EQ(Run(), kNormalEnd);
  ASSERT_TRUE(seen);
  EXPECT_TRUE(seen->shown);
  EXPECT_EQ(seen->status_text, "Tuvel - Comprobando actualizaciones");
  EXPECT_EQ(seen->status_top, 360);
  EXPECT_FALSE(seen->progress_visible);
  EXPECT_EQ(fake.windows_created, 2);
  // Composition is asked about once for each of the two windows.
  EXPECT_EQ(fake.CallsStartingWith("Ui.DwmIsCompositionEnabled").size(), 2u);
}

TEST_F(UpdateRunTest, StartUpIgnoresEachFailingStepOnItsOwn) {
  struct Case {
    std::string failing;
    std::vector<std::string> still_done;  // by the steps after the failing one
  };
  // A failing text matches each call with that text, so "Window.Create" and "Window.Show" fail for
  // both windows. The DNS flush is the last step of the start-up, so nothing is listed after it.
  const Case cases[] = {
      {"Ui.InitCommonControlsEx 8 65023", {"Window.Create", "Window.Show"}},
      {"Window.Create", {"Ui.SetBusyCursor 1", "Start hidden ipconfig /flushdns"}},
      {"Window.Show", {"Window.Destroy", "Window.SetStatusTop 360", "Window.Focus",
                       "Window.RefreshWindow", "Ui.SetBusyCursor 1"}},
      {"Window.Focus", {"Window.RefreshWindow", "Ui.SetBusyCursor 1"}},
      {"Ui.SetBusyCursor 1", {"Start hidden ipconfig /flushdns"}},
      {"Start hidden ipconfig /flushdns", {}},
  };
  for (const Case& c : cases) {
    Scenario scenario;
    FakePlatform& step_fake = scenario.fake;
    step_fake.PutFile("ver.info", "2.0");
    step_fake.PutFile("tuvel.exe", "MZ");
    step_fake.fail_when = [&](const std::string& call) { return call == c.failing; };
    EXPECT_EQ(scenario.Run(), kNormalEnd) << c.failing;
    // A failed step must cost the user nothing further: the main program is still started once and
    // no message is shown.
    EXPECT_EQ(step_fake.CallsStartingWith("Start normal").size(), 1u) << c.failing;
    EXPECT_TRUE(step_fake.messages.empty()) << c.failing;
    // The start-up: everything before the version file is opened.
    const auto& calls = step_fake.calls;
    // The search is bounded by the opening of the version file, so a call made later in the run
    // cannot stand in for a start-up step that was skipped.
    const auto start_up_end =
        std::find(calls.begin(), calls.end(), "Files.OpenRead " + step_fake.Path("ver.info"));
    // The fake records a call even when it makes it fail, so the failed step can be found and the
    // later steps are searched for from the call after it.
    const auto failed = std::find(calls.begin(), start_up_end, c.failing);
    ASSERT_NE(failed, start_up_end) << c.failing;
    for (const std::string& later : c.still_done) {
      EXPECT_NE(std::find(failed + 1, start_up_end, later), start_up_end)
          << later << " after a failed " << c.failing;
    }
  }
}

TEST_F(UpdateRunTest, CommonControlsFallBackOnlyWhenTheExtendedCallIsMissing) {
  // A missing function and a failing one are told apart: only the missing one leads to the older
  // call.
  fake.init_common_controls_ex_missing = true;
  ASSERT_EQ(Run(), kNormalEnd);
  EXPECT_THAT(fake.CallsStartingWith("Ui.InitCommon"),
              ElementsAre("Ui.InitCommonControlsEx 8 65023", "Ui.InitCommonControls"));

  // An extended call that is there but fails is not followed by the old one.
  Scenario failing;
  failing.fake.PutFile("ver.info", "2.0");
  failing.fake.PutFile("tuvel.exe", "MZ");
  failing.fake.fail_when = [](const std::string& call) { return call.rfind("Ui.InitCommonControlsEx", 0) == 0; };
  ASSERT_EQ(failing.Run(), kNormalEnd);
  EXPECT_THAT(failing.fake.CallsStartingWith("Ui.InitCommon"),
              ElementsAre("Ui.InitCommonControlsEx 8 65023"));
}

TEST_F(UpdateRunTest, NoUpdateGoesStraightToTheHandOver) {
  ASSERT_EQ(Run(), kNormalEnd);
  // The main program is stopped only on the way into an update; here the single request is the
  // version check.
  EXPECT_TRUE(fake.CallsStartingWith("Start hidden taskkill").empty());
  EXPECT_TRUE(fake.CallsStartingWith("Window.SetProgressVisible").empty());
  ASSERT_EQ(fake.requests.size(), 1u);
  EXPECT_THAT(fake.CallsStartingWith("Start "),
              ElementsAre("Start hidden ipconfig /flushdns",
                          "Start normal \"C:\\Archivos de programa\\Tuvel\\tuvel.exe\" "
                          "-actualizacionCompletada"));
  // Pointer back, window unloaded, in that order, at the very end.
  const std::vector<std::string> tail(fake.calls.end() - 3, fake.calls.end());
  EXPECT_THAT(tail, ElementsAre(::testing::StartsWith("Start normal"), "Ui.SetBusyCursor 0",
                                "Window.Destroy"));
  EXPECT_FALSE(fake.surface);
  EXPECT_EQ(fake.open_files, 0);
  EXPECT_EQ(fake.FileText("ver.info"), "2.0");
  EXPECT_EQ(ExitStatus(kNormalEnd), 0);
}

TEST_F(UpdateRunTest, MainProgramCommandQuotesTheFullPathWithBlanks) {
  // The run happens inside the initializer because the last command exists only afterwards. The
  // reference stays good as long as no further command is recorded.
  const Command& main_program = [&]() -> const Command& {
    EXPECT_EQ(Run(), kNormalEnd);
    return fake.commands.back();
  }();
  EXPECT_EQ(main_program.purpose, CommandPurpose::kStartMainProgram);
  EXPECT_EQ(main_program.program, "C:\\Archivos de programa\\Tuvel\\tuvel.exe");
  EXPECT_THAT(main_program.arguments, ElementsAre("-actualizacionCompletada"));
  EXPECT_EQ(main_program.style, WindowStyle::kNormalActivated);
}

TEST_F(UpdateRunTest, DriveRootJoinsWithOneSeparator) {
  Scenario scenario;
  FakePlatform& root_fake = scenario.fake;
  // This directory already ends in a separator, so joining has to give "D:\ver.info" and not
  // "D:\\ver.info". The root's node is made by hand after the default tree has been cleared.
  root_fake.app_dir = "D:\\";
  root_fake.nodes.clear();
  root_fake.nodes["D:\\"].directory = true;
  root_fake.PutFile("ver.info", "2.0");
  root_fake.PutFile("tuvel.exe", "MZ");
  ASSERT_EQ(scenario.Run(), kNormalEnd);
  // The program's path is quoted even though it contains no blank.
  EXPECT_EQ(root_fake.commands.back().command_line, "\"D:\\tuvel.exe\" -actualizacionCompletada");
  EXPECT_EQ(root_fake.CallsStartingWith("Files.OpenRead").at(0), "Files.OpenRead D:\\ver.info");
}

// ---------------------------------------------------------------- hand-over

TEST_F(UpdateRunTest, MissingMainProgramAtHandOverIsReportedThenTheVersionFileDeleted) {
  const std::string kMissing =
      "Faltan archivos del sistema Tuvel.\r\nVerifique la configuración del antivirus de su "
      "sistema, y vuelva a iniciar el sistema para reinstalar la actualización.";
  for (const bool deletion_fails : {false, true}) {
    Scenario scenario;
    FakePlatform& case_fake = scenario.fake;
    // The update installs a package without tuvel.exe.
    case_fake.PutFile("ver.info", "2.0");
    // The offered 3.0 differs from the installed 2.0, so the run goes through an update. Neither
    // the client nor the package has a tuvel.exe, which is what the hand-over then finds missing.
    scenario.server.version = "3.0";
    scenario.server.package = BuildZip({{"ver.info", "3.0"}, {"readme.txt", "hola"}});
    const std::string remove_version_file = "Files.Remove " + case_fake.Path("ver.info");
    // The version file may also be removed during the update itself. Waiting for two messages
    // limits the failure to the removal that follows the report of missing files.
    case_fake.fail_when = [&](const std::string& call) {
      return deletion_fails && call == remove_version_file && case_fake.messages.size() == 2;
    };
    const RunOutcome outcome = scenario.Run();
    ASSERT_GE(case_fake.messages.size(), 2u) << deletion_fails;
    EXPECT_EQ(case_fake.messages[1].text, kMissing);
    EXPECT_EQ(case_fake.messages[1].icon, MessageIcon::kError);
    EXPECT_EQ(case_fake.messages[1].caption, kTitle);
    const auto& calls = case_fake.calls;
    const auto message = std::find(calls.begin(), calls.end(), "ShowMessage 16 " + kMissing);
    ASSERT_NE(message, calls.end());
    // Searching from the message onwards proves the order: the user is told first, then the
    // version file goes.
    EXPECT_NE(std::find(message, calls.end(), remove_version_file), calls.end()) << deletion_fails;
    EXPECT_TRUE(case_fake.CallsStartingWith("Start normal").empty());
    EXPECT_FALSE(case_fake.busy_cursor);
    if (deletion_fails) {
      EXPECT_EQ(outcome, Failure(FailureKind::kFilesFailure));
      // When that deletion fails, the run takes the files failure exit as well, which adds a third
      // message.
      EXPECT_EQ(case_fake.messages.size(), 3u);
    } else {
      EXPECT_EQ(outcome, kNormalEnd);
      EXPECT_EQ(case_fake.messages.size(), 2u);
      EXPECT_FALSE(case_fake.HasFile("ver.info"));
      EXPECT_FALSE(case_fake.surface);
    }
  }
}

TEST_F(UpdateRunTest, MainProgramThatCannotStartEndsInFilesFailure) {
  // The command to start the main program fails after a run without an update. The failure exit
  // then deletes the version file, as it does for the other failures.
  fake.fail_when = [](const std::string& call) { return call.rfind("Start normal", 0) == 0; };
  EXPECT_EQ(Run(), Failure(FailureKind::kFilesFailure));
  EXPECT_FALSE(fake.HasFile("ver.info"));
}

// ---------------------------------------------------------------- failure exits

// Makes the run fail in a phase: fails the calls `failing` picks, serves
// `version` (empty: no answer) and breaks the download when asked.
struct Provocation {
  // May be left null, which means that no call is made to fail.
  std::function<bool(const std::string& call)> failing;
  // Differs from the installed 2.0, so a provocation that names only a failing call reaches the
  // update.
  std::string version = "3.0";
  bool unreadable_version_file = false;
  bool download_fails = false;
};

// Matches the start of the command line, so the arguments do not matter. Failing this call is the
// quickest way into the files failure exit.
bool StopOfTheMainProgram(const std::string& call) {
  return call.rfind("Start hidden taskkill", 0) == 0;
}

struct ExitCase {
  const char* name;
  Provocation provocation;
  FailureKind kind;
  const char* text;
  MessageIcon icon;
  int exit_status;
};

const char kFilesFailureText[] =
    "No se puede realizar modificaciones en los archivos del sistema Tuvel.\r\n"
    "Cierre el sistema si está abierto, e intente iniciar el sistema de nuevo.";
const char kDownloadFailureText[] =
    "Hay fallas de conexión a internet en esta PC.\r\n"
    "Compruebe que está conectado a internet para poder descargar las actualizaciones.";

// The provocations are filled by position: failing call, version, unreadable version file, failing
// download. The connection case combines a server without an answer with a failure when the retry
// status is set, which ends the check there. The case of the installing display has a working
// download and still ends with status 14, because that display comes under the download's exit.
const ExitCase kExitCases[] = {
    {"read version", {nullptr, "2.0", true}, FailureKind::kReadVersionFailure,
     "Ha ocurrido un error al leer la versión del sistema instalada.\r\n"
     "Intente iniciar el sistema de nuevo.",
     MessageIcon::kError, 11},
    {"connection",
     {[](const std::string& call) {
        return call == "Window.SetStatusText Tuvel - Reintentando comprobación";
      },
      ""},
     FailureKind::kConnectionFailure,
     "Hay fallas de conexión a internet en esta PC.\r\n"
     "Compruebe que está conectado a internet, verifique la configuración del cortafuegos, e "
     "inicie el sistema de nuevo.",
     MessageIcon::kWarning, 12},
    {"files", {StopOfTheMainProgram}, FailureKind::kFilesFailure, kFilesFailureText,
     MessageIcon::kWarning, 13},
    {"download", {nullptr, "3.0", false, true}, FailureKind::kDownloadFailure,
     kDownloadFailureText, MessageIcon::kWarning, 14},
    {"installing display, still under the download's exit",
     {[](const std::string& call) {
       return call == "Window.SetStatusText Tuvel - Instalando actualizaciones";
     }},
     FailureKind::kDownloadFailure, kDownloadFailureText, MessageIcon::kWarning, 14},
    // The clean-up runs even when the pointer or the message box fails.
    {"files, pointer reset fails",
     {[](const std::string& call) {
       return StopOfTheMainProgram(call) || call == "Ui.SetBusyCursor 0";
     }},
     FailureKind::kFilesFailure, kFilesFailureText, MessageIcon::kWarning, 13},
    {"files, message box fails",
     {[](const std::string& call) {
       return StopOfTheMainProgram(call) || call.rfind("ShowMessage", 0) == 0;
     }},
     FailureKind::kFilesFailure, kFilesFailureText, MessageIcon::kWarning, 13},
};

// Replaces the fake's failure hook, so a test that wants a hook of its own has to wrap this one
// afterwards. For the unreadable case "ver.info" must already exist, since indexing the map would
// otherwise create an empty entry.
void ProvokeFailure(FakePlatform& fake, FakeUpdateServer& server, const Provocation& provocation) {
  fake.fail_when = provocation.failing;
  server.version = provocation.version;
  if (provocation.unreadable_version_file) fake.nodes[fake.Path("ver.info")].unreadable = true;
  if (provocation.download_fails) {
    server.fault = [](const HttpRequest& request, int) -> std::optional<HttpResponse> {
      // The HEAD probe gets a bare 200 while other requests are answered normally, which is enough
      // to make the download fail.
      if (request.method == "HEAD") return Answer(200);
      return std::nullopt;
    };
  }
}

TEST_F(UpdateRunTest, EachFailureExitShowsItsMessageAfterResettingThePointerAndCleansUp) {
  for (const ExitCase& c : kExitCases) {
    Scenario scenario;
    FakePlatform& exit_fake = scenario.fake;
    exit_fake.PutFile("ver.info", "2.0");
    exit_fake.PutFile("tuvel.exe", "MZ");
    scenario.server.package = BuildZip({{"ver.info", "3.0"}, {"tuvel.exe", "MZ new"}});
    ProvokeFailure(exit_fake, scenario.server, c.provocation);
    // A package that turns up after the start has tidied the directory.
    exit_fake.fail_when = [&exit_fake, provoke = exit_fake.fail_when](const std::string& call) {
      if (call == "Files.OpenRead " + exit_fake.Path("ver.info")) exit_fake.PutFile("update.zip", "partial");
      return provoke && provoke(call);
    };
    const RunOutcome outcome = scenario.Run();
    EXPECT_EQ(outcome, Failure(c.kind)) << c.name;
    EXPECT_EQ(ExitStatus(outcome), c.exit_status) << c.name;
    for (const ShownMessage& shown : exit_fake.messages) EXPECT_EQ(shown.caption, kTitle) << c.name;
    // The pointer is back to default before the message; after it come only
    // the deletions, "ver.info" first. The window is left to the end of the
    // process.
    const auto& calls = exit_fake.calls;
    // The fake records the icon as its number, for instance "ShowMessage 16" for the error icon,
    // so the whole line has to be built from icon and text.
    const auto message = std::find(
        calls.begin(), calls.end(),
        "ShowMessage " + std::to_string(static_cast<int>(c.icon)) + " " + c.text);
    ASSERT_NE(message, calls.end()) << c.name;
    // This also holds for the case in which the pointer reset fails, because the failed call is
    // recorded all the same.
    EXPECT_EQ(*(message - 1), "Ui.SetBusyCursor 0") << c.name;
    // The exact list rules out a destroyed window or a further message after the box, and shows
    // that a failing box does not stop the deletions.
    EXPECT_THAT(std::vector<std::string>(message + 1, calls.end()),
                ElementsAre("Files.Remove " + exit_fake.Path("ver.info"),
                            "Files.Remove " + exit_fake.Path("update.zip")))
        << c.name;
    EXPECT_FALSE(exit_fake.HasFile("ver.info")) << c.name;
    EXPECT_FALSE(exit_fake.HasFile("update.zip")) << c.name;
    EXPECT_TRUE(exit_fake.HasFile("tuvel.exe")) << c.name;
    EXPECT_TRUE(exit_fake.CallsStartingWith("Start normal").empty()) << c.name;
    EXPECT_EQ(exit_fake.open_files, 0) << c.name;
  }
}

TEST_F(UpdateRunTest, ReadFailureClosesTheVersionFileBeforeDeletingIt) {
  fake.nodes[fake.Path("ver.info")].unreadable = true;
  ASSERT_EQ(Run(), Failure(FailureKind::kReadVersionFailure));
  const auto& calls = fake.calls;
  const auto closed = std::find(calls.begin(), calls.end(), "Files.Close " + fake.Path("ver.info"));
  const auto removed =
      std::find(calls.begin(), calls.end(), "Files.Remove " + fake.Path("ver.info"));
  ASSERT_NE(closed, calls.end());
  ASSERT_NE(removed, calls.end());
  // On Windows a file opened without delete sharing cannot be deleted while its handle is open, so
  // a read that fails must still close the file first.
  EXPECT_LT(closed, removed);
  EXPECT_EQ(fake.CallsStartingWith("Files.Remove").size(), 1u);  // no update.zip to remove
}

TEST_F(UpdateRunTest, CleanUpLeavesReadOnlyAndHiddenFilesAndEndsAllTheSame) {
  // The two files are left for different reasons: removal of the read-only version file is tried
  // and fails, while the hidden package is passed over without an attempt.
  fake.nodes[fake.Path("ver.info")].read_only = true;
  ProvokeFailure(fake, server, {StopOfTheMainProgram});
  // A hidden package that turns up after the start has tidied.
  fake.fail_when = [this, provoke = fake.fail_when](const std::string& call) {
    // The package appears when the run tries to stop the main program, which is also the call that
    // fails. The earlier hook was set just above, so it needs no null test here.
    if (call.rfind("Start hidden taskkill", 0) == 0) fake.PutFile("update.zip", "old").hidden = true;
    return provoke(call);
  };
  EXPECT_EQ(Run(), Failure(FailureKind::kFilesFailure));
  EXPECT_TRUE(fake.HasFile("ver.info"));
  EXPECT_TRUE(fake.HasFile("update.zip"));
  EXPECT_EQ(fake.CallsStartingWith("Files.Remove").size(), 1u);  // tried ver.info only
  // A deletion that fails in the clean-up neither changes the outcome nor brings up a second
  // message.
  EXPECT_EQ(fake.messages.size(), 1u);
}

TEST_F(UpdateRunTest, FailureWithNeitherFileOnlyShowsTheMessage) {
  // Without a version file the run still reaches the update, and its failure exit checks which
  // files exist before removing them: no removal is attempted here.
  fake.nodes.erase(fake.Path("ver.info"));
  server.version = "3.0";
  fake.fail_when = [](const std::string& call) { return call.rfind("Start hidden taskkill", 0) == 0; };
  EXPECT_EQ(Run(), Failure(FailureKind::kFilesFailure));
  EXPECT_TRUE(fake.CallsStartingWith("Files.Remove").empty());
  EXPECT_EQ(fake.messages.size(), 1u);
}

}  // namespace
}  // namespace tuvelu::testing
