// The whole run against the in-memory platform: guards, start-up, the road
// without an update, the failure exits and the hand-over.

#include "unit/test_support.h"

namespace tuvelu::testing {
namespace {

using ::testing::ElementsAre;

const char kTitle[] = "Tuvel - Instalador de actualizaciones";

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
  const auto nodes_before = fake.nodes.size();
  EXPECT_EQ(Run(), RunOutcome{RunEnd::kSecondInstance});
  EXPECT_THAT(fake.calls, ElementsAre("System.ClaimSingleInstance"));
  EXPECT_EQ(fake.nodes.size(), nodes_before);
  EXPECT_EQ(ExitStatus(RunOutcome{RunEnd::kSecondInstance}), 3);
}

TEST_F(UpdateRunTest, ClockFloorIsMidnightOfTheTwelfthOfJanuary2025) {
  struct Case {
    LocalDateTime now;
    bool refused;
  };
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
    clock_fake.PutFile("tuvel.exe", "MZ");
    const RunOutcome outcome = scenario.Run();
    if (c.refused) {
      EXPECT_EQ(outcome, RunOutcome{RunEnd::kClockTooEarly});
      ASSERT_EQ(clock_fake.messages.size(), 1u);
      EXPECT_EQ(clock_fake.messages[0].text, "Debe ajustar la fecha y hora del sistema.");
      EXPECT_EQ(clock_fake.messages[0].icon, MessageIcon::kError);
      EXPECT_EQ(clock_fake.messages[0].caption, kTitle);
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
    if (call.rfind("Files.OpenRead", 0) == 0) break;
    if (call.rfind("Paint.", 0) == 0) continue;
    start_up.push_back(call);
  }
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
  EXPECT_EQ(fake.CallsStartingWith("Ui.DwmIsCompositionEnabled").size(), 2u);
}

TEST_F(UpdateRunTest, StartUpIgnoresEachFailingStepOnItsOwn) {
  const std::vector<std::string> failing = {"Window.Create", "Window.Show", "Ui.SetBusyCursor 1",
                                            "Start hidden ipconfig /flushdns",
                                            "Ui.InitCommonControlsEx 8 65023", "Window.Focus"};
  for (const std::string& failing_call : failing) {
    Scenario scenario;
    FakePlatform& step_fake = scenario.fake;
    step_fake.PutFile("ver.info", "2.0");
    step_fake.PutFile("tuvel.exe", "MZ");
    step_fake.fail_when = [&](const std::string& call) { return call == failing_call; };
    EXPECT_EQ(scenario.Run(), kNormalEnd) << failing_call;
    EXPECT_EQ(step_fake.CallsStartingWith("Start normal").size(), 1u) << failing_call;
    EXPECT_TRUE(step_fake.messages.empty()) << failing_call;
  }
}

TEST_F(UpdateRunTest, CommonControlsFallBackWhenTheExtendedCallIsMissing) {
  fake.init_common_controls_ex_missing = true;
  ASSERT_EQ(Run(), kNormalEnd);
  EXPECT_THAT(fake.CallsStartingWith("Ui.InitCommon"),
              ElementsAre("Ui.InitCommonControlsEx 8 65023", "Ui.InitCommonControls"));
}

TEST_F(UpdateRunTest, NoUpdateGoesStraightToTheHandOver) {
  ASSERT_EQ(Run(), kNormalEnd);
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
  root_fake.app_dir = "D:\\";
  root_fake.nodes.clear();
  root_fake.nodes["D:\\"].directory = true;
  root_fake.PutFile("ver.info", "2.0");
  root_fake.PutFile("tuvel.exe", "MZ");
  ASSERT_EQ(scenario.Run(), kNormalEnd);
  EXPECT_EQ(root_fake.commands.back().command_line, "\"D:\\tuvel.exe\" -actualizacionCompletada");
  EXPECT_EQ(root_fake.CallsStartingWith("Files.OpenRead").at(0), "Files.OpenRead D:\\ver.info");
}

// ---------------------------------------------------------------- hand-over

TEST_F(UpdateRunTest, MissingMainProgramAtHandOverIsReportedAndVersionFileDeleted) {
  // The update installs a package without tuvel.exe.
  fake.nodes.erase(fake.Path("tuvel.exe"));
  server.package = BuildZip({{"ver.info", "2.0"}, {"readme.txt", "hola"}});
  ASSERT_EQ(Run(), kNormalEnd);
  ASSERT_EQ(fake.messages.size(), 2u);
  EXPECT_EQ(fake.messages[1].text,
            "Faltan archivos del sistema Tuvel.\r\nVerifique la configuración del antivirus de su "
            "sistema, y vuelva a iniciar el sistema para reinstalar la actualización.");
  EXPECT_EQ(fake.messages[1].icon, MessageIcon::kError);
  EXPECT_EQ(fake.messages[1].caption, kTitle);
  EXPECT_FALSE(fake.HasFile("ver.info"));
  EXPECT_TRUE(fake.CallsStartingWith("Start normal").empty());
  EXPECT_FALSE(fake.surface);
  EXPECT_FALSE(fake.busy_cursor);
}

TEST_F(UpdateRunTest, MainProgramThatCannotStartEndsInFilesFailure) {
  fake.fail_when = [](const std::string& call) { return call.rfind("Start normal", 0) == 0; };
  EXPECT_EQ(Run(), Failure(FailureKind::kFilesFailure));
  EXPECT_FALSE(fake.HasFile("ver.info"));
  EXPECT_FALSE(fake.surface);
}

// ---------------------------------------------------------------- failure exits

struct ExitCase {
  const char* name;
  FailureKind kind;
  const char* text;
  MessageIcon icon;
  int exit_status;
};

const ExitCase kExitCases[] = {
    {"read version", FailureKind::kReadVersionFailure,
     "Ha ocurrido un error al leer la versión del sistema instalada.\r\n"
     "Intente iniciar el sistema de nuevo.",
     MessageIcon::kError, 11},
    {"connection", FailureKind::kConnectionFailure,
     "Hay fallas de conexión a internet en esta PC.\r\n"
     "Compruebe que está conectado a internet, verifique la configuración del cortafuegos, e "
     "inicie el sistema de nuevo.",
     MessageIcon::kWarning, 12},
    {"files", FailureKind::kFilesFailure,
     "No se puede realizar modificaciones en los archivos del sistema Tuvel.\r\n"
     "Cierre el sistema si está abierto, e intente iniciar el sistema de nuevo.",
     MessageIcon::kWarning, 13},
    {"download", FailureKind::kDownloadFailure,
     "Hay fallas de conexión a internet en esta PC.\r\n"
     "Compruebe que está conectado a internet para poder descargar las actualizaciones.",
     MessageIcon::kWarning, 14},
};

// Makes the run fail in the phase each kind is armed for.
void ProvokeFailure(FakePlatform& fake, FakeUpdateServer& server, FailureKind kind) {
  switch (kind) {
    case FailureKind::kReadVersionFailure:
      fake.nodes[fake.Path("ver.info")].unreadable = true;
      break;
    case FailureKind::kConnectionFailure:
      fake.fail_when = [](const std::string& call) {
        return call == "Window.SetStatusText Tuvel - Reintentando comprobación";
      };
      server.version = "";
      break;
    case FailureKind::kFilesFailure:
      server.version = "3.0";
      fake.fail_when = [](const std::string& call) { return call.rfind("Start hidden taskkill", 0) == 0; };
      break;
    case FailureKind::kDownloadFailure:
      server.version = "3.0";
      server.fault = [](const HttpRequest& request, int) -> std::optional<HttpResponse> {
        if (request.method == "HEAD") return Answer(200);
        return std::nullopt;
      };
      break;
  }
}

TEST_F(UpdateRunTest, EachFailureExitShowsItsMessageAfterResettingThePointerAndCleansUp) {
  for (const ExitCase& c : kExitCases) {
    Scenario scenario;
    FakePlatform& exit_fake = scenario.fake;
    FakeUpdateServer& exit_server = scenario.server;
    exit_fake.PutFile("ver.info", "2.0");
    exit_fake.PutFile("tuvel.exe", "MZ");
    exit_fake.PutFile("update.zip", "partial");
    ProvokeFailure(exit_fake, exit_server, c.kind);
    const RunOutcome outcome = scenario.Run();
    EXPECT_EQ(outcome, Failure(c.kind)) << c.name;
    EXPECT_EQ(ExitStatus(outcome), c.exit_status) << c.name;
    ASSERT_FALSE(exit_fake.messages.empty()) << c.name;
    EXPECT_EQ(exit_fake.messages.back().text, c.text) << c.name;
    EXPECT_EQ(exit_fake.messages.back().icon, c.icon) << c.name;
    EXPECT_EQ(exit_fake.messages.back().caption, kTitle) << c.name;
    // The pointer is back to default before the message, and the message is
    // the last thing shown before the clean-up.
    const auto& calls = exit_fake.calls;
    const auto message = std::find_if(calls.begin(), calls.end(), [&](const std::string& call) {
      return call == "ShowMessage " + std::to_string(static_cast<int>(c.icon)) + " " + c.text;
    });
    ASSERT_NE(message, calls.end()) << c.name;
    EXPECT_EQ(*(message - 1), "Ui.SetBusyCursor 0") << c.name;
    EXPECT_FALSE(exit_fake.HasFile("ver.info")) << c.name;
    EXPECT_FALSE(exit_fake.HasFile("update.zip")) << c.name;
    EXPECT_TRUE(exit_fake.HasFile("tuvel.exe")) << c.name;
    EXPECT_TRUE(exit_fake.CallsStartingWith("Start normal").empty()) << c.name;
    EXPECT_FALSE(exit_fake.surface) << c.name;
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
  EXPECT_LT(closed, removed);
  EXPECT_EQ(fake.CallsStartingWith("Files.Remove").size(), 1u);  // no update.zip to remove
}

TEST_F(UpdateRunTest, CleanUpLeavesReadOnlyAndHiddenFilesAndEndsAllTheSame) {
  fake.nodes[fake.Path("ver.info")].read_only = true;
  ProvokeFailure(fake, server, FailureKind::kFilesFailure);
  // A hidden package that turns up after the start has tidied.
  fake.fail_when = [this, provoke = fake.fail_when](const std::string& call) {
    if (call.rfind("Start hidden taskkill", 0) == 0) fake.PutFile("update.zip", "old").hidden = true;
    return provoke(call);
  };
  EXPECT_EQ(Run(), Failure(FailureKind::kFilesFailure));
  EXPECT_TRUE(fake.HasFile("ver.info"));
  EXPECT_TRUE(fake.HasFile("update.zip"));
  EXPECT_EQ(fake.CallsStartingWith("Files.Remove").size(), 1u);  // tried ver.info only
  EXPECT_EQ(fake.messages.size(), 1u);
  EXPECT_FALSE(fake.surface);
}

TEST_F(UpdateRunTest, FailureWithNeitherFileOnlyShowsTheMessage) {
  fake.nodes.erase(fake.Path("ver.info"));
  server.version = "3.0";
  fake.fail_when = [](const std::string& call) { return call.rfind("Start hidden taskkill", 0) == 0; };
  EXPECT_EQ(Run(), Failure(FailureKind::kFilesFailure));
  EXPECT_TRUE(fake.CallsStartingWith("Files.Remove").empty());
  EXPECT_EQ(fake.messages.size(), 1u);
}

}  // namespace
}  // namespace tuvelu::testing
