// Reading the installed version, the remote check with its retries, the
// decision and the main-program test.

#include "unit/test_support.h"

namespace tuvelu::testing {
namespace {

using ::testing::ElementsAre;

const char kConnectionWarning[] =
    "Hay fallas de conexión a internet en esta PC.\r\n"
    "Compruebe que está conectado a internet para poder comprobar si hay actualizaciones.";
const char kMissingFilesWarning[] =
    "Faltan archivos del sistema Tuvel. Verifique la configuración del antivirus de su "
    "sistema.\r\nSe reinstalara la última actualización.";

class VersionCheckTest : public RunTest {
 protected:
  void SetUp() override {
    fake.PutFile("tuvel.exe", "MZ");
    Serve();
  }
  bool UpdateWasDue() { return !fake.CallsStartingWith("Start hidden taskkill").empty(); }
};

TEST_F(VersionCheckTest, InstalledVersionIsTheFirstLineOfTheFile) {
  // Each line is pinned from both sides: the remote body equal to it gives no
  // update, and the same body with one more character, the smallest there
  // is, gives one. A line read too short fails the first, one read too long
  // (a CR kept, a BOM dropped, an undecoded byte) the second.
  struct Case {
    const char* name;
    std::string content;
    std::string line;  // UTF-8, as the ANSI code page (Windows-1252) decodes it
  };
  const std::string long_line(5000, '7');  // longer than the reader's block
  const Case cases[] = {
      {"CR LF ends the line", "1.5\r\nrest", "1.5"},
      {"CR alone ends the line", "1.5\rrest", "1.5"},
      {"LF alone stays in the line", "1.5\nrest\r\nmore", "1.5\nrest"},
      {"LF at the end stays", "1.5\n", "1.5\n"},
      {"no line break", "1.5", "1.5"},
      {"byte-order mark is part of the line", "\xEF\xBB\xBF" "1.5\r\n", "\xC3\xAF\xC2\xBB\xC2\xBF" "1.5"},
      {"decoded from the ANSI code page", "versi\xF3n 1.5 \x80", "versi\xC3\xB3n 1.5 \xE2\x82\xAC"},
      {"only CR LF: empty version", "\r\n", ""},
      {"longer than a block, CR after it", long_line + "\r\nrest", long_line},
      {"longer than a block, no CR", long_line + "8", long_line + "8"},
  };
  for (const Case& c : cases) {
    for (const bool one_more : {false, true}) {
      const std::string remote = one_more ? c.line + '\x01' : c.line;
      if (remote.empty()) continue;  // an empty body is a failed check
      Scenario scenario;
      FakePlatform& case_fake = scenario.fake;
      FakeUpdateServer& case_server = scenario.server;
      case_server.version = remote;
      case_server.package = BuildZip({{"ver.info", remote}, {"tuvel.exe", "MZ new"}});
      case_fake.PutFile("tuvel.exe", "MZ");
      case_fake.PutFile("ver.info", c.content);
      EXPECT_EQ(scenario.Run(), kNormalEnd) << c.name;
      EXPECT_EQ(scenario.UpdateStarted(), one_more) << c.name << (one_more ? " + 1" : "");
    }
  }
}

TEST_F(VersionCheckTest, VersionFileThatIsNotAPlainFileCountsAsAbsent) {
  const std::vector<std::function<void(FakePlatform&)>> cases = {
      [](FakePlatform& f) { f.PutFile("ver.info", "9.9").hidden = true; },
      [](FakePlatform& f) { f.PutFile("ver.info", "9.9").system = true; },
      [](FakePlatform& f) { f.PutDirectory("ver.info"); },
  };
  for (const auto& prepare : cases) {
    Scenario scenario;
    FakePlatform& case_fake = scenario.fake;
    FakeUpdateServer& case_server = scenario.server;
    case_server.package = BuildZip({{"tuvel.exe", "MZ new"}});
    case_fake.PutFile("tuvel.exe", "MZ");
    prepare(case_fake);
    EXPECT_EQ(scenario.Run(), kNormalEnd);
    // "9.9" would sort after "2.0"; read as absent, the update is due.
    EXPECT_TRUE(scenario.UpdateStarted());
    EXPECT_TRUE(case_fake.CallsStartingWith("Files.OpenRead " + case_fake.Path("ver.info")).empty());
  }
}

TEST_F(VersionCheckTest, ZeroByteVersionFileEndsInReadVersionFailure) {
  fake.PutFile("ver.info", "");
  EXPECT_EQ(Run(), Failure(FailureKind::kReadVersionFailure));
  EXPECT_FALSE(fake.HasFile("ver.info"));
  EXPECT_TRUE(fake.requests.empty());
}

TEST_F(VersionCheckTest, DecisionIsAnOrdinalComparison) {
  struct Case {
    std::string installed;  // empty: no file
    std::string remote;
    bool update_due;
  };
  const Case cases[] = {
      {"", "2.0", true},     {"1.9", "1.10", false}, {"1.5", "1.5", false},
      {"1.5", "1.6", true},  {"a", "B", false},      {"B", "a", true},
      {"2.0", "10.0", false}, {"1.5", "1.5.1", true}, {"1.5.1", "1.5", false},
  };
  for (const Case& c : cases) {
    Scenario scenario;
    FakePlatform& case_fake = scenario.fake;
    FakeUpdateServer& case_server = scenario.server;
    case_server.version = c.remote;
    case_server.package = BuildZip({{"ver.info", c.remote}, {"tuvel.exe", "MZ new"}});
    case_fake.PutFile("tuvel.exe", "MZ");
    if (!c.installed.empty()) case_fake.PutFile("ver.info", c.installed);
    EXPECT_EQ(scenario.Run(), kNormalEnd) << c.installed << " " << c.remote;
    EXPECT_EQ(scenario.UpdateStarted(), c.update_due)
        << c.installed << " vs " << c.remote;
  }
}

TEST_F(VersionCheckTest, ThreeFailedAttemptsPauseRetryPumpThenWarn) {
  fake.PutFile("ver.info", "2.0");
  server.fault = [](const HttpRequest&, int) -> std::optional<HttpResponse> {
    throw SystemError(12007, "name not resolved");
  };
  ASSERT_EQ(Run(), kNormalEnd);
  std::vector<std::string> check;
  bool started = false;
  for (const std::string& call : fake.calls) {
    if (call.rfind("Files.Close", 0) == 0) started = true;
    else if (started && call.rfind("Ui.SetBusyCursor", 0) == 0) break;
    else if (started && call.rfind("Files.", 0) != 0) check.push_back(call);
  }
  const std::string get = "Http GET https://updates.example/tuvel-setup/update/ver.info?avoidTheCaches=";
  ASSERT_GE(check.size(), 13u);
  EXPECT_EQ(check[0], "Sleep 0");
  EXPECT_EQ(check[1].rfind(get, 0), 0u);
  EXPECT_EQ(check[2], "Window.SetStatusText Tuvel - Reintentando comprobación");
  EXPECT_EQ(check[3], "Ui.PumpMessages");
  EXPECT_EQ(check[4], "Sleep 5000");
  EXPECT_EQ(check[8], "Sleep 10000");
  EXPECT_EQ(check[10], "Window.SetStatusText Tuvel - Reintentando comprobación");
  EXPECT_EQ(check[11], "Ui.PumpMessages");
  EXPECT_EQ(check[12], std::string("ShowMessage 48 ") + kConnectionWarning);
  EXPECT_EQ(fake.messages.size(), 1u);
  // No update, and the main program is started all the same.
  EXPECT_TRUE(fake.CallsStartingWith("Start hidden taskkill").empty());
  EXPECT_EQ(fake.CallsStartingWith("Start normal").size(), 1u);
  // Every attempt asked for its own URL.
  ASSERT_EQ(fake.requests.size(), 3u);
  EXPECT_NE(CacheValueOf(fake.requests[0].url), CacheValueOf(fake.requests[1].url));
  EXPECT_NE(CacheValueOf(fake.requests[1].url), CacheValueOf(fake.requests[2].url));
}

TEST_F(VersionCheckTest, LaterSuccessNeedsNoWarningAndKeepsTheRetryText) {
  fake.PutFile("ver.info", "2.0");
  server.fault = [](const HttpRequest& request, int index) -> std::optional<HttpResponse> {
    if (index == 0 && request.method == "GET") return Answer(500, "busy");
    return std::nullopt;
  };
  std::optional<std::string> status_at_hand_over;
  fake.fail_when = [&](const std::string& call) {
    if (call.rfind("Start normal", 0) == 0) status_at_hand_over = fake.surface->status_text;
    return false;
  };
  ASSERT_EQ(Run(), kNormalEnd);
  EXPECT_THAT(fake.CallsStartingWith("Sleep"), ElementsAre("Sleep 0", "Sleep 5000"));
  EXPECT_TRUE(fake.messages.empty());
  EXPECT_EQ(status_at_hand_over, "Tuvel - Reintentando comprobación");
}

TEST_F(VersionCheckTest, MissingMainProgramForcesTheUpdate) {
  struct Case {
    const char* name;
    bool server_reachable;
    std::vector<std::string> warnings;
  };
  const Case cases[] = {
      {"after a failed check", false, {kConnectionWarning, kMissingFilesWarning}},
      {"with equal versions", true, {kMissingFilesWarning}},
  };
  for (const Case& c : cases) {
    Scenario scenario;
    FakePlatform& case_fake = scenario.fake;
    FakeUpdateServer& case_server = scenario.server;
    case_server.package = BuildZip({{"tuvel.exe", "MZ new"}, {"ver.info", "2.0"}});
    case_fake.PutFile("ver.info", "2.0");
    case_fake.http = [&](const HttpRequest& request) -> HttpResponse {
      if (!c.server_reachable && request.url.find("ver.info") != std::string::npos) {
        throw SystemError(12029, "cannot connect");
      }
      return case_server(request);
    };
    EXPECT_EQ(scenario.Run(), kNormalEnd) << c.name;
    std::vector<std::string> texts;
    for (const ShownMessage& m : case_fake.messages) texts.push_back(m.text);
    EXPECT_EQ(texts, c.warnings) << c.name;
    EXPECT_EQ(case_fake.messages.back().icon, MessageIcon::kWarning) << c.name;
    EXPECT_EQ(case_fake.FileText("tuvel.exe"), "MZ new") << c.name;
    EXPECT_EQ(case_fake.CallsStartingWith("Start normal").size(), 1u) << c.name;
  }
}

TEST_F(VersionCheckTest, HiddenOrSystemMainProgramCountsAsMissingAndIsReplaced) {
  for (const bool hidden : {true, false}) {
    Scenario scenario;
    FakePlatform& case_fake = scenario.fake;
    FakeUpdateServer& case_server = scenario.server;
    case_server.package = BuildZip({{"tuvel.exe", "MZ new"}});
    case_fake.PutFile("ver.info", "2.0");
    FakePlatform::Node& main_program = case_fake.PutFile("tuvel.exe", "MZ");
    (hidden ? main_program.hidden : main_program.system) = true;
    EXPECT_EQ(scenario.Run(), kNormalEnd);
    EXPECT_EQ(case_fake.messages.at(0).text, kMissingFilesWarning);
    EXPECT_EQ(case_fake.FileText("tuvel.exe"), "MZ new");
    EXPECT_TRUE(case_fake.CallsStartingWith("Start normal").size() == 1);
  }
}

TEST_F(VersionCheckTest, ErrorDuringTheMainProgramTestEndsInFilesFailure) {
  fake.PutFile("ver.info", "2.0");
  fake.nodes.erase(fake.Path("tuvel.exe"));
  fake.fail_when = [](const std::string& call) { return call.rfind("ShowMessage 48 Faltan", 0) == 0; };
  EXPECT_EQ(Run(), Failure(FailureKind::kFilesFailure));
}

}  // namespace
}  // namespace tuvelu::testing
