// The update phase: downloading and installing layouts, the checked staging
// of the package, the placing of its files and the wait for them; on the
// in-memory directory and on a real one.

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <limits>
#include <map>
#include <optional>
#include <string_view>

#include "install/staging_area.h"
#include "package/entry_names.h"
#include "package/zip_reader.h"
#include "platform/posix/posix_files.h"
#include "unit/test_support.h"

namespace tuvelu::testing {
namespace {

using ::testing::ElementsAre;

const std::vector<TestEntry> kRelease = {
    {"ver.info", "2.0"},
    {"tuvel.exe", "MZ new main program", true},
    {"datos.db", std::string(20000, 'd'), true},
    {"léame.txt", "versión nueva"},
};

// The release with one byte of a stored file's data changed.
std::string CorruptRelease() {
  std::string archive = BuildZip(kRelease);
  archive[archive.find("versión nueva") + 3] ^= 0x20;
  return archive;
}

class InstallTest : public RunTest {
 protected:
  void SetUp() override {
    fake.PutFile("ver.info", "1.0");
    fake.PutFile("tuvel.exe", "MZ old");
    fake.PutFile("datos.db", "old data");
    fake.PutFile("usuario.cfg", "the user's own settings");
    server.package = BuildZip(kRelease);
    Serve();
  }

  // The directory's files other than the two a failure exit removes.
  std::map<std::string, std::string> KeptFiles() const {
    std::map<std::string, std::string> files;
    for (const auto& [path, node] : fake.nodes) {
      if (path == fake.Path("ver.info") || path == fake.Path("update.zip")) continue;
      files[path] = node.directory ? "<dir>" : std::string(node.bytes.begin(), node.bytes.end());
    }
    return files;
  }
};

TEST_F(InstallTest, UpdateReplacesAndAddsFilesAndLeavesTheRestAlone) {
  ASSERT_EQ(Run(), kNormalEnd);
  EXPECT_EQ(fake.FileText("ver.info"), "2.0");
  EXPECT_EQ(fake.FileText("tuvel.exe"), "MZ new main program");
  EXPECT_EQ(fake.FileText("datos.db"), std::string(20000, 'd'));
  EXPECT_EQ(fake.FileText("léame.txt"), "versión nueva");
  EXPECT_EQ(fake.FileText("usuario.cfg"), "the user's own settings");
  EXPECT_FALSE(fake.HasFile("update.zip"));
  EXPECT_FALSE(fake.nodes.count(fake.Path(".tuvelu-staging")));
  EXPECT_EQ(fake.open_files, 0);
  EXPECT_EQ(fake.CallsStartingWith("Start normal").size(), 1u);
  EXPECT_TRUE(fake.messages.empty());
  EXPECT_TRUE(fake.CallsStartingWith("Sleep 16").empty());
}

TEST_F(InstallTest, LayoutsAndTheStopOfTheMainProgramComeInOrder) {
  ASSERT_EQ(Run(), kNormalEnd);
  std::vector<std::string> display;
  for (const std::string& call : fake.calls) {
    if (call.rfind("Window.Set", 0) == 0 || call.rfind("Window.Refresh", 0) == 0 ||
        call.rfind("Window.ResetProgressMode", 0) == 0 || call.rfind("Start hidden taskkill", 0) == 0) {
      display.push_back(call);
    }
  }
  const auto from = std::find(display.begin(), display.end(),
                              "Window.SetStatusText Tuvel - Descargando actualizaciones");
  ASSERT_NE(from, display.end());
  const std::vector<std::string> update(from, display.end());
  ASSERT_GE(update.size(), 17u);
  EXPECT_THAT(
      std::vector<std::string>(update.begin(), update.begin() + 11),
      ElementsAre("Window.SetStatusText Tuvel - Descargando actualizaciones",
                  "Window.SetStatusTop 200", "Window.SetProgressValue 0",
                  "Window.SetProgressText ", "Window.SetProgressText 0% descargado",
                  "Window.SetProgressVisible 1", "Window.ResetProgressMode",
                  "Window.RefreshProgress", "Window.RefreshWindow",
                  "Start hidden taskkill /IM tuvel.exe /F",
                  "Window.SetProgressRange " + std::to_string(server.package.size())));
  EXPECT_THAT(std::vector<std::string>(update.end() - 6, update.end()),
              ElementsAre("Window.SetStatusText Tuvel - Instalando actualizaciones",
                          "Window.SetStatusTop 360", "Window.SetProgressValue 0",
                          "Window.SetProgressText 0% descargado", "Window.SetProgressVisible 0",
                          "Window.RefreshWindow"));
}

// The commit order: every staged file on the disk, then the journal (written
// aside, flushed, renamed durably), then each old file aside and its new one
// in, each move durable before the next, the version file last; the package
// goes only after the last move, then the journal, then the staging area.
// The calls made once the first new file has been moved into the application
// directory (reads before it, of the old files, are the check for unchanged
// files).
std::vector<std::string> CallsAfterTheFirstMoveIn(const FakePlatform& f) {
  const std::string into = " -> " + f.app_dir + "\\";
  const auto first = std::find_if(f.calls.begin(), f.calls.end(), [&](const std::string& call) {
    return call.rfind("Files.Rename ", 0) == 0 && call.find("\\new\\") != std::string::npos &&
           call.find(into) != std::string::npos;
  });
  return {first, f.calls.end()};
}

TEST_F(InstallTest, EveryStepIsOnTheDiskBeforeTheNextDependsOnItVersionFileLast) {
  ASSERT_EQ(Run(), kNormalEnd);
  std::vector<std::string> steps;
  for (const std::string& call : fake.calls) {
    for (const char* prefix : {"Files.FlushFile", "Files.FlushDirectory", "Files.Rename", "Files.Remove",
                               "Files.Hide", "Files.MakeDirectory"}) {
      if (call.rfind(prefix, 0) == 0) steps.push_back(call);
    }
    if ((call.rfind("Files.OpenWrite", 0) == 0 || call.rfind("Files.CreateNew", 0) == 0) &&
        call.find(".tuvelu-staging") != std::string::npos) {
      steps.push_back(call);
    }
  }
  const std::string app = fake.app_dir + "\\";
  const std::string staging = app + ".tuvelu-staging";
  const std::string fresh = staging + "\\new\\";
  const std::string old = staging + "\\old\\";
  std::vector<std::string> expected = {"Files.MakeDirectory " + staging,
                                       "Files.MakeDirectory " + staging + "\\new",
                                       "Files.MakeDirectory " + staging + "\\old",
                                       "Files.Hide " + staging,
                                       "Files.FlushDirectory " + fake.app_dir};
  for (const TestEntry& entry : kRelease) {
    expected.push_back("Files.CreateNew " + fresh + entry.name);
    expected.push_back("Files.FlushFile " + fresh + entry.name);
  }
  // Each group of moves, then one flush of the folder it lands in; the
  // version file last, with its own.
  const std::vector<std::string> rest = {
      "Files.OpenWrite " + staging + "\\journal.draft",
      "Files.FlushFile " + staging + "\\journal.draft",
      "Files.FlushDirectory " + staging + "\\new",
      "Files.RenameDurably " + staging + "\\journal.draft -> " + staging + "\\journal",
      "Files.FlushDirectory " + staging,
      "Files.Rename " + app + "tuvel.exe -> " + old + "tuvel.exe",
      "Files.Rename " + app + "datos.db -> " + old + "datos.db",
      "Files.Rename " + app + "ver.info -> " + old + "ver.info",
      "Files.FlushDirectory " + staging + "\\old",
      "Files.Rename " + fresh + "tuvel.exe -> " + app + "tuvel.exe",
      "Files.Rename " + fresh + "datos.db -> " + app + "datos.db",
      "Files.Rename " + fresh + "léame.txt -> " + app + "léame.txt",
      "Files.FlushDirectory " + fake.app_dir,
      "Files.Rename " + fresh + "ver.info -> " + app + "ver.info",
      "Files.FlushDirectory " + fake.app_dir,
      "Files.Remove " + app + "update.zip",
      "Files.RenameDurably " + staging + "\\journal -> " + staging + "\\journal.done",
      "Files.FlushDirectory " + staging,
      "Files.Remove " + staging + "\\journal.done",
      "Files.RemoveTree " + staging};
  // Each placed file is known by its identity, never read again.
  for (const TestEntry& entry : kRelease) {
    EXPECT_EQ(std::count(fake.calls.begin(), fake.calls.end(), "Files.OpenRead " + fresh + entry.name), 1)
        << entry.name;
    const std::vector<std::string> after = CallsAfterTheFirstMoveIn(fake);
    EXPECT_EQ(std::count(after.begin(), after.end(), "Files.OpenRead " + app + entry.name), 0) << entry.name;
  }
  expected.insert(expected.end(), rest.begin(), rest.end());
  EXPECT_EQ(steps, expected);
  EXPECT_TRUE(fake.nodes.at(fake.Path("tuvel.exe")).hidden == false);
}

TEST_F(InstallTest, MainProgramStartsOnlyAfterTheStopHasEndedOrTenSeconds) {
  for (const bool stop_ends : {true, false}) {
    Scenario scenario;
    FakePlatform& case_fake = scenario.fake;
    scenario.server.package = server.package;
    case_fake.started_commands_end = stop_ends;
    case_fake.PutFile("tuvel.exe", "MZ old");
    ASSERT_EQ(scenario.Run(), kNormalEnd);
    const auto& calls = case_fake.calls;
    const auto wait =
        std::find(calls.begin(), calls.end(), "Wait 10000 taskkill /IM tuvel.exe /F");
    ASSERT_NE(wait, calls.end());
    EXPECT_EQ((wait + 1)->rfind("Start normal", 0), 0u);
    // The download did not wait for the stop.
    EXPECT_GT(wait - std::find(calls.begin(), calls.end(), "Start hidden taskkill /IM tuvel.exe /F"),
              10);
  }
  // Without an update nothing is stopped and nothing is waited for.
  Scenario scenario;
  FakePlatform& plain = scenario.fake;
  plain.PutFile("ver.info", "2.0");
  plain.PutFile("tuvel.exe", "MZ");
  ASSERT_EQ(scenario.Run(), kNormalEnd);
  EXPECT_TRUE(plain.CallsStartingWith("Wait").empty());
}

TEST_F(InstallTest, EmptyPackageOnlyDeletesItself) {
  server.version = "2.0";
  server.package = BuildZip({});
  ASSERT_EQ(Run(), kNormalEnd);
  EXPECT_EQ(fake.FileText("ver.info"), "1.0");
  EXPECT_FALSE(fake.HasFile("update.zip"));
  for (const std::string& call : fake.CallsStartingWith("Files.Rename")) {
    EXPECT_NE(call.find("\\journal"), std::string::npos) << call;
  }
  EXPECT_FALSE(fake.nodes.count(fake.Path(".tuvelu-staging")));
}

TEST_F(InstallTest, BadPackageLeavesEveryFileAsItWasAndEndsInFilesFailure) {
  const std::string corrupt = CorruptRelease();
  std::string wrong_crc = BuildZip({{"tuvel.exe", "MZ new"}, {"ver.info", "2.0"}});
  wrong_crc[14] ^= 0x01;  // the local header's CRC; the directory's disagrees
  std::string truncated = BuildZip(kRelease);
  truncated.resize(truncated.size() / 2);
  const std::map<std::string, std::string> cases = {
      {"not an archive", "this is not a zip file"},
      {"truncated", truncated},
      {"corrupt data", corrupt},
      {"escaping name", BuildZip({{"tuvel.exe", "MZ"}, {"../x", "evil"}})},
      {"absolute name", BuildZip({{"tuvel.exe", "MZ"}, {"/etc/x", "evil"}})},
      {"drive letter", BuildZip({{"tuvel.exe", "MZ"}, {"C:x", "evil"}})},
      {"top-level folder", BuildZip({{"tuvel.exe", "MZ"}, {"plugins/", ""}})},
      {"file in a folder", BuildZip({{"tuvel.exe", "MZ"}, {"plugins/a.dll", "x"}})},
      {"device name", BuildZip({{"tuvel.exe", "MZ"}, {"nul.txt", "x"}})},
      {"named twice", BuildZip({{"tuvel.exe", "MZ"}, {"TUVEL.EXE", "MZ"}})},
      {"named twice, accented", BuildZip({{"tuvel.exe", "MZ"}, {"Ñandú.txt", "1"}, {"ñandú.txt", "2"}})},
      {"the package's own name", BuildZip({{"tuvel.exe", "MZ"}, {"Update.zip", "PK"}})},
  };
  for (const auto& [name, package] : cases) {
    Scenario scenario;
    FakePlatform& case_fake = scenario.fake;
    FakeUpdateServer& case_server = scenario.server;
    case_fake.PutFile("ver.info", "1.0");
    case_fake.PutFile("tuvel.exe", "MZ old");
    case_fake.PutFile("datos.db", "old data");
    case_server.package = package;
    std::map<std::string, std::string> before;
    for (const auto& [path, node] : case_fake.nodes) {
      if (path != case_fake.Path("ver.info")) {
        before[path] = node.directory ? "<dir>" : std::string(node.bytes.begin(), node.bytes.end());
      }
    }
    EXPECT_EQ(scenario.Run(), Failure(FailureKind::kFilesFailure)) << name;
    std::map<std::string, std::string> after;
    for (const auto& [path, node] : case_fake.nodes) {
      after[path] = node.directory ? "<dir>" : std::string(node.bytes.begin(), node.bytes.end());
    }
    EXPECT_EQ(after, before) << name;
    EXPECT_EQ(case_fake.open_files, 0) << name;
  }
}

// Whatever stands under a package file's name gives way to it, a link by
// itself, never what it points at; a running program is renamed (Windows
// cannot delete it) and its old copy goes at the next start.
TEST_F(InstallTest, AnyFileOrLinkInTheWayIsReplaced) {
  const std::string documents = "C:\\Users\\ana\\Documentos";
  struct Case {
    const char* name;
    std::function<void(FakePlatform&)> lay_out;
  };
  const Case cases[] = {
      {"hidden", [](FakePlatform& f) { f.PutFile("datos.db", "old").hidden = true; }},
      {"system", [](FakePlatform& f) { f.PutFile("datos.db", "old").system = true; }},
      {"read-only", [](FakePlatform& f) { f.PutFile("datos.db", "old").read_only = true; }},
      {"all three",
       [](FakePlatform& f) {
         FakePlatform::Node& node = f.PutFile("datos.db", "old");
         node.hidden = node.system = node.read_only = true;
       }},
      {"named in other case", [](FakePlatform& f) { f.PutFile("DATOS.DB", "old"); }},
      {"junction to a folder", [&](FakePlatform& f) { f.PutJunction("datos.db", documents); }},
      {"link to a file",
       [&](FakePlatform& f) {
         FakePlatform::Node& node = f.PutFile("datos.db", "");
         node.link = true;
         node.target = documents + "\\carta.docx";
       }},
      {"running program", [](FakePlatform& f) { f.PutFile("datos.db", "old").in_use = true; }},
  };
  for (const Case& c : cases) {
    Scenario scenario;
    FakePlatform& f = scenario.fake;
    f.nodes[documents].directory = true;
    f.nodes[documents + "\\carta.docx"].bytes = {'h', 'o', 'l', 'a'};
    f.PutFile("ver.info", "1.0");
    f.PutFile("tuvel.exe", "MZ old");
    c.lay_out(f);
    scenario.server.package = BuildZip(kRelease);
    ASSERT_EQ(scenario.Run(), kNormalEnd) << c.name;
    EXPECT_EQ(f.FileText("datos.db"), std::string(20000, 'd')) << c.name;
    const FakePlatform::Node& placed = f.nodes.at(f.Path("datos.db"));
    EXPECT_FALSE(placed.hidden || placed.system || placed.read_only || placed.link) << c.name;
    EXPECT_EQ(f.FileText("ver.info"), "2.0") << c.name;
    EXPECT_EQ(f.Tree(documents), (std::map<std::string, std::string>{{"carta.docx", "hola"}})) << c.name;
    // The running program has ended by the next start, which removes its copy.
    for (auto& [path, node] : f.nodes) node.in_use = false;
    scenario.server.fault = [](const HttpRequest&, int) -> std::optional<HttpResponse> {
      throw SystemError(12029, "unreachable");
    };
    f.calls.clear();
    ASSERT_EQ(scenario.Run(), kNormalEnd) << c.name;
    EXPECT_FALSE(f.nodes.count(f.Path(".tuvelu-staging"))) << c.name;
  }
}

// A destination that cannot give way is found before any file of the
// application is touched.
TEST_F(InstallTest, DestinationThatCannotGiveWayRefusesThePackageWithNothingTouched) {
  struct Case {
    const char* name;
    std::function<void(FakePlatform&)> lay_out;
  };
  const Case cases[] = {
      {"file another program holds open", [](FakePlatform& f) { f.nodes[f.Path("datos.db")].locked = true; }},
      {"main program held open", [](FakePlatform& f) { f.nodes[f.Path("tuvel.exe")].locked = true; }},
  };
  for (const Case& c : cases) {
    Scenario scenario;
    FakePlatform& f = scenario.fake;
    f.PutFile("ver.info", "1.0");
    f.PutFile("tuvel.exe", "MZ old");
    f.PutFile("datos.db", "old data");
    c.lay_out(f);
    scenario.server.package = BuildZip(kRelease);
    auto before = f.Tree(f.app_dir);
    EXPECT_EQ(scenario.Run(), Failure(FailureKind::kFilesFailure)) << c.name;
    auto after = f.Tree(f.app_dir);
    if (!after.count("ver.info")) before.erase("ver.info");  // the failure exit removes it
    EXPECT_EQ(after, before) << c.name;
    EXPECT_TRUE(f.CallsStartingWith("Files.Rename " + f.Path("")).empty()) << c.name;
  }
}

// Where the system cannot tell a file's identity, a placed file is read back
// in full where it lands, and again before what it replaced is deleted, as a
// file replaced by a scanner is found either way.
TEST_F(InstallTest, APlacedFileIsReadAgainWhereTheSystemCannotTellIdentities) {
  fake.identity_unavailable = true;
  EXPECT_EQ(Run(), kNormalEnd);
  const std::vector<std::string> after = CallsAfterTheFirstMoveIn(fake);
  for (const TestEntry& entry : kRelease) {
    EXPECT_EQ(std::count(after.begin(), after.end(), "Files.OpenRead " + fake.Path(entry.name)), 2) << entry.name;
  }
  EXPECT_EQ(fake.FileText("datos.db"), std::string(20000, 'd'));
}

// A folder (a user's, perhaps) under a package file's name, at every start
// until now in the way: it is renamed aside whole under the first free name,
// before the journal, and the installation goes on. A name already taken
// aside is passed over; under the version file's name too.
TEST_F(InstallTest, FolderUnderAPackageFileNameIsSetAsideWholeAndTheInstallationGoesOn) {
  fake.PutDirectory("l\u00C9AME.TXT");
  fake.PutFile("l\u00C9AME.TXT\\nota.txt", "inside");
  fake.PutFile("l\u00E9ame.txt-1", "taken");
  fake.nodes.erase(fake.Path("ver.info"));
  fake.PutDirectory("ver.info");
  fake.MakeDurable();
  EXPECT_EQ(Run(), kNormalEnd);
  const auto tree = fake.Tree(fake.app_dir);
  EXPECT_EQ(tree.at("l\u00E9ame.txt"), "versi\u00F3n nueva");
  EXPECT_EQ(tree.at("l\u00E9ame.txt-2"), "<dir>");
  EXPECT_EQ(tree.at("l\u00E9ame.txt-2\\nota.txt"), "inside");
  EXPECT_EQ(tree.at("l\u00E9ame.txt-1"), "taken");
  EXPECT_EQ(tree.at("ver.info-1"), "<dir>");
  EXPECT_EQ(tree.at("ver.info"), "2.0");
  EXPECT_EQ(fake.CallsStartingWith("Start normal").size(), 1u);
  // Aside before the journal, durably.
  const auto calls = fake.calls;
  const auto aside = std::find(calls.begin(), calls.end(),
                               "Files.RenameDurably " + fake.Path("l\u00E9ame.txt") + " -> " +
                                   fake.Path("l\u00E9ame.txt-2"));
  const auto journal = std::find_if(calls.begin(), calls.end(), [](const std::string& call) {
    return call.find("-> ") != std::string::npos && call.ends_with("\\journal");
  });
  EXPECT_LT(aside, journal);
  fake.CutPower();
  EXPECT_EQ(fake.Tree(fake.app_dir).at("l\u00E9ame.txt-2\\nota.txt"), "inside");
}

// Every call on the file system from the installing layout on fails once, in
// turn: the run ends with the application all old (the failure exit then
// removes "ver.info") or, when only tidying failed, all new; never mixed, and
// the next start leaves nothing behind.
TEST_F(InstallTest, FailureAtAnyStepOfTheInstallationLeavesTheDirectoryAsItWas) {
  const auto lay_out = [](FakePlatform& f) {
    f.PutFile("ver.info", "1.0");
    f.PutFile("tuvel.exe", "MZ old");
    f.PutFile("datos.db", "old data").read_only = true;
    f.PutFile("usuario.cfg", "mine");
  };
  const std::map<std::string, std::string> old_tree = {
      {"ver.info", "1.0"}, {"tuvel.exe", "MZ old"}, {"datos.db", "old data"}, {"usuario.cfg", "mine"}};
  const std::map<std::string, std::string> new_tree = {{"ver.info", "2.0"},
                                                       {"tuvel.exe", "MZ new main program"},
                                                       {"datos.db", std::string(20000, 'd')},
                                                       {"léame.txt", "versión nueva"},
                                                       {"usuario.cfg", "mine"}};
  int step = 0;
  for (;; ++step) {
    Scenario scenario;
    FakePlatform& f = scenario.fake;
    lay_out(f);
    scenario.server.package = BuildZip(kRelease);
    bool installing = false;
    int seen = 0;
    f.fail_when = [&](const std::string& call) {
      if (call == "Window.SetStatusText Tuvel - Instalando actualizaciones") installing = true;
      return installing && call.rfind("Files.", 0) == 0 && seen++ == step;
    };
    const RunOutcome outcome = scenario.Run();
    const bool failed = seen > step;
    auto tree = f.Tree(f.app_dir);
    if (outcome == kNormalEnd) {
      EXPECT_EQ(f.FileText("ver.info"), "2.0") << "step " << step;
      // Bookkeeping that a later start tidies, and a package that could not
      // be deleted once the release stood whole.
      std::erase_if(tree, [](const auto& item) {
        return item.first.rfind(".tuvelu-staging", 0) == 0 || item.first == "update.zip";
      });
      EXPECT_EQ(tree, new_tree) << "step " << step;
    } else {
      EXPECT_EQ(outcome, Failure(FailureKind::kFilesFailure)) << "step " << step;
      auto expected = old_tree;
      expected.erase("ver.info");
      EXPECT_EQ(tree, expected) << "step " << step;
      EXPECT_TRUE(f.nodes.at(f.Path("datos.db")).read_only) << "step " << step;
    }
    EXPECT_EQ(f.open_files, 0) << "step " << step;

    f.fail_when = nullptr;
    f.http = nullptr;
    EXPECT_EQ(scenario.Run(), kNormalEnd) << "step " << step;
    EXPECT_FALSE(f.nodes.count(f.Path(".tuvelu-staging"))) << "step " << step;
    EXPECT_FALSE(f.nodes.count(f.Path("update.zip"))) << "step " << step;
    if (!failed) break;
  }
  EXPECT_GT(step, 20);
}

TEST_F(InstallTest, WaitToleratesUpTo300MissedTestsPerEntry) {
  struct Case {
    int missed_tests;
    bool passes;
  };
  for (const Case c : {Case{1, true}, Case{300, true}, Case{301, false}}) {
    Scenario scenario;
    FakePlatform& case_fake = scenario.fake;
    FakeUpdateServer& case_server = scenario.server;
    case_fake.PutFile("tuvel.exe", "MZ");
    case_server.package = BuildZip({{"a.txt", "a"}, {"b.txt", "b"}});
    case_fake.absent_after_rename["a.txt"] = c.missed_tests;
    case_fake.absent_after_rename["b.txt"] = c.missed_tests == 1 ? 1 : 0;
    const RunOutcome outcome = scenario.Run();
    const std::size_t pauses = case_fake.CallsStartingWith("Sleep 16").size();
    if (c.passes) {
      EXPECT_EQ(outcome, kNormalEnd) << c.missed_tests;
      EXPECT_EQ(pauses, static_cast<std::size_t>(c.missed_tests + (c.missed_tests == 1 ? 1 : 0)));
    } else {
      EXPECT_EQ(outcome, Failure(FailureKind::kFilesFailure));
      EXPECT_EQ(pauses, 301u);
    }
  }
}

// Whatever a run that ended early left is removed at the next start, server
// or no server; a link is removed itself and nothing it points at is touched.
TEST_F(InstallTest, LeftoversAreTidiedAtStartWithoutFollowingLinks) {
  const std::string documents = "C:\\Users\\ana\\Documentos";
  struct Case {
    const char* name;
    std::function<void(FakePlatform&)> lay_out;
  };
  const Case cases[] = {
      {"staging area half written, with a subfolder",
       [](FakePlatform& f) {
         f.PutDirectory(".tuvelu-staging");
         f.PutDirectory(".tuvelu-staging\\new");
         f.PutFile(".tuvelu-staging\\new\\tuvel.exe", "half written").read_only = true;
         f.PutDirectory(".tuvelu-staging\\sub");
         f.PutFile(".tuvelu-staging\\sub\\x", "x").hidden = true;
       }},
      {"empty staging area", [](FakePlatform& f) { f.PutDirectory(".tuvelu-staging"); }},
      {"staging name taken by a file", [](FakePlatform& f) { f.PutFile(".TUVELU-STAGING", "x"); }},
      {"staging name a junction to a folder with files",
       [&](FakePlatform& f) { f.PutJunction(".tuvelu-staging", documents); }},
      {"package left behind", [](FakePlatform& f) { f.PutFile("update.zip", "PK"); }},
      {"hidden read-only package", [](FakePlatform& f) {
         FakePlatform::Node& node = f.PutFile("UPDATE.ZIP", "PK");
         node.hidden = node.read_only = true;
       }},
      {"package name a junction", [&](FakePlatform& f) { f.PutJunction("update.zip", documents); }},
  };
  for (const bool server_reachable : {false, true}) {
    for (const Case& c : cases) {
      Scenario scenario;
      FakePlatform& f = scenario.fake;
      f.nodes[documents].directory = true;
      f.nodes[documents + "\\carta.docx"].bytes = {'h', 'o', 'l', 'a'};
      f.nodes[documents + "\\fotos"].directory = true;
      f.nodes[documents + "\\fotos\\1.jpg"].bytes = {'j'};
      f.PutFile("ver.info", "1.0");
      f.PutFile("tuvel.exe", "MZ old");
      c.lay_out(f);
      scenario.server.package = BuildZip(kRelease);
      if (!server_reachable) f.http = nullptr;
      ASSERT_EQ(scenario.Run(), kNormalEnd) << c.name;
      EXPECT_EQ(f.Tree(f.app_dir),
                server_reachable
                    ? (std::map<std::string, std::string>{{"ver.info", "2.0"},
                                                          {"tuvel.exe", "MZ new main program"},
                                                          {"datos.db", std::string(20000, 'd')},
                                                          {"léame.txt", "versión nueva"}})
                    : (std::map<std::string, std::string>{{"ver.info", "1.0"}, {"tuvel.exe", "MZ old"}}))
          << c.name;
      EXPECT_EQ(f.Tree(documents), (std::map<std::string, std::string>{
                                       {"carta.docx", "hola"}, {"fotos", "<dir>"}, {"fotos\\1.jpg", "j"}}))
          << c.name;
    }
  }
}

TEST_F(InstallTest, DownloadFailureTouchesNoFileOfTheApplication) {
  server.fault = [](const HttpRequest& request, int) -> std::optional<HttpResponse> {
    if (request.method == "GET" && RangeOf(request) != "") return Answer(200, "whole");
    return std::nullopt;
  };
  const auto before = KeptFiles();
  EXPECT_EQ(Run(), Failure(FailureKind::kDownloadFailure));
  EXPECT_EQ(KeptFiles(), before);
  EXPECT_EQ(fake.CallsStartingWith("Start hidden taskkill").size(), 1u);
}

// Windows' own compressed folders store names in the OEM code page without
// the UTF-8 flag; byte 0xD6 is "╓" in code page 437 and "Í" in 850.
TEST_F(InstallTest, NamesWithoutTheUtf8FlagAreReadInTheSystemsOemCodePage) {
  struct Case {
    const char* code_page;
    std::function<std::string(std::string_view)> decode;
    std::string installed_name;
  };
  const auto code_page_850 = [](std::string_view bytes) {
    std::string text;
    for (char byte : bytes) text += byte == '\xD6' ? std::string("\u00CD") : std::string(1, byte);
    return text;
  };
  const Case cases[] = {
      {"437", DecodeCodePage437, "\u2553ndice.txt"},
      {"850", code_page_850, "\u00CDndice.txt"},
  };
  for (const Case& c : cases) {
    Scenario scenario;
    scenario.fake.PutFile("tuvel.exe", "MZ old");
    std::vector<std::string> decoded;
    scenario.fake.oem_code_page = [&decoded, &c](std::string_view bytes) {
      decoded.emplace_back(bytes);
      return c.decode(bytes);
    };
    scenario.server.package = BuildZip({{"ver.info", "2.0"},
                                        {"tuvel.exe", "MZ new", false, true},
                                        {"\xD6ndice.txt", "\u00EDndice", false, true},
                                        {"l\u00E9ame.txt", "nuevo"}});
    ASSERT_EQ(scenario.Run(), kNormalEnd) << c.code_page;
    EXPECT_EQ(scenario.fake.FileText(c.installed_name), "\u00EDndice") << c.code_page;
    EXPECT_EQ(scenario.fake.FileText("tuvel.exe"), "MZ new") << c.code_page;
    EXPECT_EQ(scenario.fake.FileText("l\u00E9ame.txt"), "nuevo") << c.code_page;
    EXPECT_THAT(decoded, ElementsAre("tuvel.exe", "\xD6ndice.txt")) << c.code_page;
  }
}

TEST(EntryNames, OnlyPlainWindowsFileNamesAreAccepted) {
  const char* accepted[] = {"tuvel.exe", "ver.info", "léame.txt", ".hidden", "a b.txt",
                            "conx.d", "CONSOLE", "COM10", "nul-device.txt", "x.y.z", "日本語.txt",
                            // shaped like short names: refused only where one reaches
                            // another file (the installer looks)
                            "TUVEL~1.EXE", "LOG~1.TXT"};
  for (const char* name : accepted) EXPECT_EQ(EntryNameProblem(name), "") << name;
  const char* refused[] = {"", ".", "..", "../x", "..\\x", "/etc/passwd", "\\x", "C:x",
                           "C:\\x", "dir/", "dir/x", "a\\b", "CON", "con.txt", "NUL",
                           "Aux.dat", "prn", "COM1", "lpt9.log", "COM\xC2\xB9", "CON .txt",
                           "a<b", "a>b", "a\"b", "a|b", "a?b", "a*b", "tab\there", "x.", "x ",
                           "bad\xFF" "utf8", "\xC0\xAF"};
  for (const char* name : refused) EXPECT_NE(EntryNameProblem(name), "") << name;
}

TEST(EntryNames, ShortNameShapesAreRecognisedAndWarnedAbout) {
  const char* shaped[] = {"TUVEL~1.EXE", "ver~1.inf", "PROGRA~1", "~1", "A~12345.TXT",
                          "ñandú~2.db", "X~9Y.Z", "LOG~1.TXT"};
  for (const char* name : shaped) {
    EXPECT_TRUE(LooksLikeShortName(name)) << name;
    EXPECT_NE(ShortNameWarning(name).find(std::string("\"") + name + "\" is shaped like a short (8.3) name"),
              std::string::npos)
        << name;
  }
  // No digit after "~", base past 8, extension past 3, two dots, no "~".
  const char* not_shaped[] = {"TUVEL~A.EXE", "~.txt", "TUVELUPD~1.EXE", "TUVEL~1.EXEC", "a.b~1.c",
                              "copia~.doc", "tuvel.exe"};
  for (const char* name : not_shaped) {
    EXPECT_FALSE(LooksLikeShortName(name)) << name;
    EXPECT_EQ(ShortNameWarning(name), "") << name;
  }
}

// A name shaped like a short name installs like any other, unless on this
// volume it is the short name of another file: then the package is refused
// before the journal, with nothing of the application touched, whether the
// other file stands in the application directory or is the package's own.
TEST(ShortNames, InstallUnlessTheyReachAnotherFile) {
  const std::vector<TestEntry> release = {{"ver.info", "2.0"}, {"tuvel.exe", "MZ new"}, {"LOG~1.TXT", "nuevo"}};
  struct Case {
    const char* name;
    std::vector<TestEntry> package;
    std::function<void(FakePlatform&)> lay_out;
    bool installs;
  };
  const Case cases[] = {
      {"nothing under the name", release, [](FakePlatform&) {}, true},
      {"a file whose own name it is", release, [](FakePlatform& f) { f.PutFile("LOG~1.TXT", "viejo"); }, true},
      {"the short name of a user's file", release,
       [](FakePlatform& f) {
         f.PutFile("logfile-largo.txt", "los datos del usuario");
         f.short_names[f.Path("LOG~1.TXT")] = f.Path("logfile-largo.txt");
       },
       false},
      // The same bytes under both names: reading the staged files back
      // cannot tell that one was written over the other.
      {"the short name of a file the package installs",
       {{"ver.info", "2.0"}, {"tuvel.exe", "MZ new"}, {"logfile-largo.txt", "igual"}, {"LOG~1.TXT", "igual"}},
       [](FakePlatform& f) {
         f.short_names[f.Path(".tuvelu-staging\\new\\LOG~1.TXT")] = f.Path(".tuvelu-staging\\new\\logfile-largo.txt");
       },
       false},
  };
  for (const Case& c : cases) {
    Scenario scenario;
    FakePlatform& f = scenario.fake;
    f.PutFile("ver.info", "1.0");
    f.PutFile("tuvel.exe", "MZ old");
    c.lay_out(f);
    scenario.server.package = BuildZip(c.package);
    auto before = f.Tree(f.app_dir);
    const RunOutcome outcome = scenario.Run();
    if (c.installs) {
      EXPECT_EQ(outcome, kNormalEnd) << c.name;
      EXPECT_EQ(f.FileText("LOG~1.TXT"), "nuevo") << c.name;
      EXPECT_EQ(f.FileText("ver.info"), "2.0") << c.name;
      continue;
    }
    EXPECT_EQ(outcome, Failure(FailureKind::kFilesFailure)) << c.name;
    auto after = f.Tree(f.app_dir);
    before.erase("ver.info");  // the failure exit removes it
    EXPECT_EQ(after, before) << c.name;
    EXPECT_TRUE(f.CallsStartingWith("Files.RenameDurably " + f.Path(".tuvelu-staging\\journal.draft")).empty())
        << c.name;
  }
}

// Windows counts a name's length in UTF-16 units, not in bytes.
TEST(EntryNames, LengthLimitIsTwoHundredFiftyFiveUtf16Units) {
  const auto repeated = [](std::string_view text, int times) {
    std::string name;
    for (int i = 0; i < times; ++i) name += text;
    return name;
  };
  struct Case {
    std::string name;
    bool accepted;
  };
  const Case cases[] = {
      {std::string(255, 'a'), true},
      {std::string(256, 'a'), false},
      {repeated("ñ", 255), true},  // 510 bytes
      {repeated("ñ", 256), false},
      {repeated("😀", 127), true},  // two units each: 254
      {repeated("😀", 128), false},  // 256 units in 512 bytes
  };
  for (const Case& c : cases) {
    EXPECT_EQ(EntryNameProblem(c.name).empty(), c.accepted) << c.name.size() << " bytes";
  }
}

TEST(EntryNames, SameFileNameAsWindowsComparesNames) {
  struct Case {
    const char* a;
    const char* b;
    bool same;
  };
  const Case cases[] = {
      {"tuvel.exe", "TUVEL.EXE", true},
      {"Ñandú.txt", "ñandú.txt", true},
      {"ПРИВЕТ", "привет", true},
      {"Σοφία", "σοφία", true},
      {"ς", "Σ", true},  // final sigma
      {"ａ.txt", "Ａ.TXT", true},  // fullwidth
      {"āă", "ĀĂ", true},  // every other code of a run
      {"straße", "STRASSE", false},  // ß has no simple uppercase
      {"\u00E9", "e\u0301", false},  // no normalisation
      {"𐐨", "𐐀", false},  // beyond one UTF-16 unit: unmapped
      {"a", "b", false},
      {"ab", "a", false},
      {"\xE9", "\u00E9", false},  // bytes that are not UTF-8
      {"\xE9", "\xE9", true},
  };
  for (const Case& c : cases) EXPECT_EQ(SameFileName(c.a, c.b), c.same) << c.a << " / " << c.b;
}

TEST(EntryNames, NamesThatAreOneWindowsFileAreRefusedAsNamedTwice) {
  const std::vector<std::pair<std::string, std::string>> pairs = {
      {"Ñandú.txt", "ñandú.txt"},
      {"ПРИВЕТ", "привет"},
      {"Tuvel.exe", "tuvel.EXE"},
      {".TUVELU-STAGING", "x"},
      {".Tuvelu-Highest", "x"},
  };
  for (const auto& [first, second] : pairs) {
    std::vector<ZipEntry> entries(2);
    entries[0].name = first;
    entries[1].name = second;
    EXPECT_THROW(CheckEntryNames(entries), ZipError) << first << " / " << second;
  }
  std::vector<ZipEntry> distinct(2);
  distinct[0].name = "straße";
  distinct[1].name = "STRASSE";
  EXPECT_NO_THROW(CheckEntryNames(distinct));
}

// ---------------------------------------------------------------- the field

const std::map<std::string, std::string> kOldTree = {
    {"ver.info", "1.0"}, {"tuvel.exe", "MZ old"}, {"datos.db", "old data"}, {"usuario.cfg", "mine"}};
const std::map<std::string, std::string> kNewTree = {{"ver.info", "2.0"},
                                                     {"tuvel.exe", "MZ new main program"},
                                                     {"datos.db", std::string(20000, 'd')},
                                                     {"léame.txt", "versión nueva"},
                                                     {"usuario.cfg", "mine"}};

// The old release installed and on the disk, the new one on the server.
void LayOutOldRelease(Scenario& scenario) {
  for (const auto& [name, content] : kOldTree) scenario.fake.PutFile(name, content);
  scenario.server.package = BuildZip(kRelease);
  scenario.fake.MakeDurable();
}

// Whether a recorded call moves a file of the application itself (not one
// of the staging area or the package).
bool MovesAnApplicationFile(const FakePlatform& f, const std::string& call) {
  std::string prefix = "Files.RenameDurably ";
  if (call.rfind(prefix, 0) != 0) prefix = "Files.Rename ";
  if (call.rfind(prefix, 0) != 0) return false;
  const std::size_t arrow = call.find(" -> ");
  for (const std::string& path : {call.substr(prefix.size(), arrow - prefix.size()), call.substr(arrow + 4)}) {
    const std::string folder = f.app_dir + "\\";
    if (path.rfind(folder, 0) != 0) continue;
    const std::string name = path.substr(folder.size());
    if (name.find('\\') == std::string::npos && name.rfind(".tuvelu-staging", 0) != 0 && name != "update.zip") {
      return true;
    }
  }
  return false;
}

// After whatever went before: one start with the server unreachable starts
// the main program on the old or the new release, whole (the one expected,
// when given), with nothing of the installer left; one start with the
// server ends with the new release.
void ExpectNextStartsRecover(Scenario& scenario, const std::string& where,
                             std::optional<std::map<std::string, std::string>> expected = std::nullopt) {
  FakePlatform& f = scenario.fake;
  f.cut_when = nullptr;
  f.fail_when = nullptr;
  f.calls.clear();
  f.http = nullptr;
  const RunOutcome offline = scenario.Run();
  const auto tree = f.Tree(f.app_dir);
  if (offline == kNormalEnd) {
    EXPECT_EQ(f.CallsStartingWith("Start normal").size(), 1u) << where;
    auto old_without_version = kOldTree;
    old_without_version.erase("ver.info");  // after a failure exit
    if (expected) {
      EXPECT_EQ(tree, *expected) << where;
    } else {
      EXPECT_TRUE(tree == kOldTree || tree == old_without_version || tree == kNewTree) << where;
    }
  } else {
    // At most one failure exit, and it starts nothing.
    EXPECT_EQ(offline, Failure(FailureKind::kFilesFailure)) << where;
    EXPECT_FALSE(expected) << where;
    EXPECT_TRUE(f.CallsStartingWith("Start normal").empty()) << where;
    EXPECT_FALSE(tree.count("ver.info")) << where;
  }
  f.calls.clear();
  f.http = [&scenario](const HttpRequest& request) { return scenario.server(request); };
  EXPECT_EQ(scenario.Run(), kNormalEnd) << where;
  EXPECT_EQ(f.Tree(f.app_dir), kNewTree) << where;
  EXPECT_EQ(f.CallsStartingWith("Start normal").size(), 1u) << where;
}

// A power cut at every step of an installation, under both models of what
// reaches the disk (FakePlatform::Durability), in every state the cut can
// leave (under the strict model, every combination of a folder's unflushed
// changes where there are few, else none, all, each one alone or left out,
// and each two alone): unflushed data lost, or zero-filled; names and renames undone. Until
// the journal is on the disk the next start finds the old release; once it is,
// the new one, unless a rename half reached the disk and lost a staged file:
// then the old one, whole. Then a cut at every step of that recovery, from each state a
// cut after the journal left: the start after it finishes as well.

// The crash states to try of the `count` a cut can leave.
std::vector<std::uint64_t> CrashStatesToTry(const FakePlatform& fake, std::uint64_t count) {
  std::vector<std::uint64_t> states;
  if (fake.durability == FakePlatform::Durability::kWindowsOrdered || count <= 64) {
    for (std::uint64_t state = 0; state < count; ++state) states.push_back(state);
    return states;
  }
  int changes = 0;
  while (changes < 63 && (std::uint64_t{1} << changes) < count) ++changes;
  const std::uint64_t all = changes >= 64 ? ~std::uint64_t{0} : (std::uint64_t{1} << changes) - 1;
  states = {0, all};
  for (int bit = 0; bit < changes; ++bit) {
    states.push_back(std::uint64_t{1} << bit);
    states.push_back(all & ~(std::uint64_t{1} << bit));
    for (int other = bit + 1; other < changes; ++other) {
      states.push_back((std::uint64_t{1} << bit) | (std::uint64_t{1} << other));
    }
  }
  return states;
}

// Runs the scenario and kills it (what was written stays) at the call, from
// the 0th, that `counted` picks as number `kill_at`. False when the run made
// fewer such calls.
template <typename Counted>
bool KilledAt(Scenario& scenario, int kill_at, Counted counted) {
  int seen = 0;
  scenario.fake.cut_when = [&](const std::string& call) { return counted(call) && seen++ == kill_at; };
  bool killed = false;
  try {
    scenario.Run();
  } catch (const PowerCut&) {
    killed = true;
  }
  scenario.fake.cut_when = nullptr;
  return killed;
}

// Runs the scenario until the fake's power cut (if one comes), then cuts the
// power, leaving crash state `state` (clamped), or asks how many there are.
// True when the cut came during the run.
template <typename Scenario>
bool RunUntilPowerCut(Scenario& scenario, std::uint64_t state = 0, std::uint64_t* states = nullptr) {
  bool cut = false;
  try {
    scenario.Run();
  } catch (const PowerCut&) {
    cut = true;
  }
  scenario.fake.cut_when = nullptr;
  const std::uint64_t count = scenario.fake.CrashStates();
  if (states) *states = count;
  scenario.fake.CutPower(std::min(state, count - 1));
  return cut;
}

// Where a cut came: before the journal's rename, after the journal was
// flushed into the staging folder, or between.
enum class JournalPhase { kBefore, kBetween, kDurable };

void UpdateJournalPhase(const FakePlatform& f, const std::string& call, JournalPhase& phase) {
  const std::string staging = f.Path(".tuvelu-staging");
  if (call.rfind("Files.RenameDurably ", 0) == 0 && call.ends_with(" -> " + staging + "\\journal")) {
    phase = JournalPhase::kBetween;
  } else if (phase == JournalPhase::kBetween && call == "Files.FlushDirectory " + staging) {
    phase = JournalPhase::kDurable;
  }
}

TEST(PowerCutTest, CutAtEveryStepInEveryCrashStateLeavesAWholeRelease) {
  using Durability = FakePlatform::Durability;
  // The installation cut at call `cut_at`, in `state`; the phase it reached.
  const auto cut_installation = [](Scenario& scenario, Durability model, int cut_at, bool zero_fill,
                                   std::uint64_t state, JournalPhase& phase, std::uint64_t* states = nullptr) {
    FakePlatform& f = scenario.fake;
    f.durability = model;
    LayOutOldRelease(scenario);
    f.zero_fill_lost_data = zero_fill;
    int seen = 0;
    phase = JournalPhase::kBefore;
    f.cut_when = [&f, &seen, &phase, cut_at](const std::string& call) {
      if (call.rfind("Files.", 0) != 0) return false;
      if (seen++ == cut_at) return true;
      UpdateJournalPhase(f, call, phase);
      return false;
    };
    return RunUntilPowerCut(scenario, state, states);
  };
  int app_directory_flushes = 0;
  for (const Durability model : {Durability::kPosixStrict, Durability::kWindowsOrdered}) {
    const std::string model_name = model == Durability::kPosixStrict ? "strict" : "ordered";
    int steps = 0;
    int states_tried = 0;
    for (int cut_at = 0;; ++cut_at) {
      std::uint64_t count = 1;
      JournalPhase phase = JournalPhase::kBefore;
      bool cut = false;
      {
        Scenario probe;
        cut = cut_installation(probe, model, cut_at, false, 0, phase, &count);
        if (!cut) {
          app_directory_flushes +=
              static_cast<int>(probe.fake.CallsStartingWith("Files.FlushDirectory " + probe.fake.app_dir).size());
        }
      }
      for (const std::uint64_t state : cut ? CrashStatesToTry(Scenario().fake, count) : std::vector<std::uint64_t>{0}) {
        for (const bool zero_fill : {false, true}) {
          if (!zero_fill && state != 0) continue;
          Scenario scenario;
          cut_installation(scenario, model, cut_at, zero_fill, state, phase);
          ++states_tried;
          const std::string where = model_name + ", cut at step " + std::to_string(cut_at) + ", state " +
                                    std::to_string(state) + (zero_fill ? ", zero-filled" : "");
          // A rename half on the disk (gone from its folder, not yet in the
          // other) can lose a staged file: then the old release comes back.
          const bool renames_whole = model == Durability::kWindowsOrdered || state == 0 || state + 1 == count;
          std::optional<std::map<std::string, std::string>> expected;
          if (!cut || (phase == JournalPhase::kDurable && renames_whole)) expected = kNewTree;
          if (cut && phase == JournalPhase::kBefore) expected = kOldTree;
          ExpectNextStartsRecover(scenario, where, expected);
        }
      }
      if (!cut) {
        steps = cut_at;
        break;
      }
    }
    EXPECT_GT(steps, 30) << model_name;
    EXPECT_GT(states_tried, steps * 2) << model_name;

    // A recovery cut at every step, from each state a cut after the journal
    // left (every change since the last flush lost, or all kept).
    int recoveries = 0;
    for (int cut_at = 0; cut_at < steps; ++cut_at) {
      for (const std::uint64_t state : {std::uint64_t{0}, ~std::uint64_t{0}}) {
        for (int recovery_cut = 0;; ++recovery_cut) {
          Scenario scenario;
          JournalPhase phase = JournalPhase::kBefore;
          cut_installation(scenario, model, cut_at, true, state, phase);
          FakePlatform& f = scenario.fake;
          if (phase != JournalPhase::kDurable) break;
          if (f.nodes.count(f.Path(".tuvelu-staging\\journal")) == 0) break;  // the moves are over
          f.http = nullptr;
          int seen = 0;
          f.cut_when = [&seen, recovery_cut](const std::string& call) {
            return call.rfind("Files.", 0) == 0 && seen++ == recovery_cut;
          };
          const bool cut = RunUntilPowerCut(scenario, state);
          ++recoveries;
          ExpectNextStartsRecover(scenario,
                                  model_name + ", cut at step " + std::to_string(cut_at) + ", state " +
                                      std::to_string(state) + ", then at step " + std::to_string(recovery_cut) +
                                      " of the recovery",
                                  kNewTree);
          if (!cut) break;
        }
      }
    }
    EXPECT_GT(recoveries, 50) << model_name;
  }
  EXPECT_GE(app_directory_flushes, 2);
}

// The application directory is flushed once the staging folder is made and
// before anything moves into it: a cut at each of its flushes, in every
// state, leaves a whole release, and no file of the application is ever
// moved into a staging folder whose entry is not on the disk.
TEST(PowerCutTest, TheStagingFolderIsOnTheDiskBeforeAnythingMovesIntoIt) {
  Scenario scenario;
  FakePlatform& f = scenario.fake;
  LayOutOldRelease(scenario);
  EXPECT_EQ(scenario.Run(), kNormalEnd);
  const auto& calls = f.calls;
  const std::string staging = f.Path(".tuvelu-staging");
  const auto made = std::find(calls.begin(), calls.end(), "Files.MakeDirectory " + staging);
  const auto first_move = std::find_if(calls.begin(), calls.end(),
                                       [&](const std::string& call) { return MovesAnApplicationFile(f, call); });
  const auto flushed = std::find(made, calls.end(), "Files.FlushDirectory " + f.app_dir);
  ASSERT_NE(made, calls.end());
  EXPECT_LT(flushed, first_move);
}

// A scanner that removes a staged file, or puts other bytes in it, at any
// step of an installation: the package is refused with the old release
// whole, or the new release is installed whole; the main program is never
// started on a mix, and the next starts install.
TEST(VanishingFileTest, StagedFileRemovedOrChangedAtAnyStepNeverGivesAMix) {
  enum class Harm { kRemoved, kChanged };
  for (const Harm harm : {Harm::kRemoved, Harm::kChanged}) {
    for (const char* victim : {"datos.db", "ver.info"}) {
      for (int step = 0;; ++step) {
        Scenario scenario;
        FakePlatform& f = scenario.fake;
        LayOutOldRelease(scenario);
        const std::string staged = f.Path(std::string(".tuvelu-staging\\new\\") + victim);
        int seen = 0;
        bool harmed = false;
        f.fail_when = [&](const std::string& call) {
          if (call.rfind("Files.", 0) != 0 || seen++ != step) return false;
          auto found = f.nodes.find(staged);
          if (found == f.nodes.end()) return false;
          harmed = true;
          if (harm == Harm::kRemoved) {
            f.nodes.erase(found);
          } else {
            for (std::uint8_t& byte : found->second.bytes) byte ^= 0x5A;  // same size, other bytes
            found->second.change_time = found->second.write_time = f.Tick();  // as any write moves them
          }
          return false;
        };
        const std::string where = std::string(harm == Harm::kRemoved ? "removed " : "changed ") + victim +
                                  " at step " + std::to_string(step);
        const RunOutcome outcome = scenario.Run();
        f.fail_when = nullptr;
        auto tree = f.Tree(f.app_dir);
        std::erase_if(tree, [](const auto& item) { return item.first.rfind(".tuvelu-staging", 0) == 0; });
        if (outcome == kNormalEnd) {
          EXPECT_EQ(tree, kNewTree) << where;
        } else {
          EXPECT_EQ(outcome, Failure(FailureKind::kFilesFailure)) << where;
          auto expected = kOldTree;
          expected.erase("ver.info");
          EXPECT_EQ(tree, expected) << where;
          EXPECT_TRUE(f.CallsStartingWith("Start normal").empty()) << where;
        }
        ExpectNextStartsRecover(scenario, where);
        if (seen <= step) break;
        (void)harmed;
      }
    }
  }
}

// The same harm after the journal, found by the next start: a staged file
// gone or changed while the placement was under way (the run killed then)
// makes the next start put the old files back, never keep a mix; and it
// never moves off a name a file that was not the new one (the application's
// own "datos.db" stays when its new copy vanished).
TEST(VanishingFileTest, StagedFileGoneAfterAKillLeadsTheNextStartToPutTheOldFilesBack) {
  for (int kill_at = 0;; ++kill_at) {
    Scenario scenario;
    FakePlatform& f = scenario.fake;
    LayOutOldRelease(scenario);
    if (!KilledAt(scenario, kill_at, [&](const std::string& call) { return MovesAnApplicationFile(f, call); })) break;
    const std::string where = "killed at move " + std::to_string(kill_at);
    for (const char* name : {"datos.db", "ver.info", "léame.txt"}) {
      f.nodes.erase(f.Path(std::string(".tuvelu-staging\\new\\") + name));
    }
    f.http = nullptr;
    f.calls.clear();
    const RunOutcome outcome = scenario.Run();
    EXPECT_EQ(outcome, kNormalEnd) << where;
    EXPECT_EQ(f.Tree(f.app_dir), kOldTree) << where;
    ExpectNextStartsRecover(scenario, where, kOldTree);
  }
}

// Journals that are not whole, not this installer's, or name what they
// cannot: the old files that the staging area holds go back where their
// names are free; nothing outside the application directory is touched; at
// most one failure exit, and the next start installs.
TEST(UnreadableJournalTest, NeverFailsMoreThanOneStart) {
  const std::string documents = "C:\\Users\\ana\\Documentos";
  const std::string line = "3 1c291ca3 1 ver.info\n";
  const auto zeros = [](std::size_t count) { return std::string(count, '\0'); };
  struct Case {
    const char* name;
    std::string journal;
  };
  const Case cases[] = {
      {"empty", ""},
      {"cut short", "tuvelu placement 2 2\n" + line},
      {"cut inside a line", "tuvelu placement 2 1\n3 1c29"},
      {"zero-filled", zeros(4096)},
      {"no header", line},
      {"an earlier format", "tuvelu placement 1\nver.info\n"},
      {"more names than announced", "tuvelu placement 2 1\n" + line + "3 1c291ca3 0 a.txt\n"},
      {"twins", "tuvelu placement 2 2\n" + line + "3 1c291ca3 0 VER.INFO\n"},
      {"parent folder", "tuvelu placement 2 1\n3 1c291ca3 0 ..\n"},
      {"escaping", "tuvelu placement 2 1\n3 1c291ca3 0 ..\\..\\Users\\ana\\Documentos\\carta.docx\n"},
      {"separator", "tuvelu placement 2 1\n3 1c291ca3 0 a/b\n"},
      {"carriage return", "tuvelu placement 2 1\r\n3 1c291ca3 1 ver.info\r\n"},
      {"invalid UTF-8", "tuvelu placement 2 1\n3 1c291ca3 0 caf\xE9.txt\n"},
      {"the staging area's own name", "tuvelu placement 2 1\n3 1c291ca3 0 .tuvelu-staging\n"},
      {"a field it cannot hold", "tuvelu placement 2 1\n-3 1c291ca3 1 ver.info\n"},
      {"a line past the longest it writes", "tuvelu placement 2 1\n3 1c291ca3 0 " + std::string(2000, 'a') + "\n"},
      {"binary", std::string("\x89PNG\r\n\x1A\n\0\0\0\rIHDR", 16) + zeros(70000)},
  };
  for (const Case& c : cases) {
    Scenario scenario;
    FakePlatform& f = scenario.fake;
    f.nodes[documents].directory = true;
    f.nodes[documents + "\\carta.docx"].bytes = {'h', 'o', 'l', 'a'};
    LayOutOldRelease(scenario);
    // A placement cut off after "ver.info" went aside: it waits in old/.
    f.nodes.erase(f.Path("ver.info"));
    f.PutDirectory(".tuvelu-staging");
    f.PutDirectory(".tuvelu-staging\\new");
    f.PutDirectory(".tuvelu-staging\\old");
    f.PutFile(".tuvelu-staging\\new\\ver.info", "2.0");
    f.PutFile(".tuvelu-staging\\old\\ver.info", "1.0");
    f.PutFile(".tuvelu-staging\\journal", c.journal);
    f.MakeDurable();
    ExpectNextStartsRecover(scenario, c.name, kOldTree);
    EXPECT_EQ(f.Tree(documents), (std::map<std::string, std::string>{{"carta.docx", "hola"}})) << c.name;
  }
  // An old file whose name its new file took goes back by the rollback's
  // rule (the new one into the staging area first); one whose name a file
  // held open keeps stays in the staging area, with the journal, at every
  // start while it is held (each start one failure exit, nothing started on
  // a mix), and goes back once it is let go.
  for (const bool held : {false, true}) {
    Scenario scenario;
    FakePlatform& f = scenario.fake;
    LayOutOldRelease(scenario);
    f.PutFile("tuvel.exe", "MZ new main program").locked = held;
    f.PutDirectory(".tuvelu-staging");
    f.PutDirectory(".tuvelu-staging\\old");
    f.PutFile(".tuvelu-staging\\old\\tuvel.exe", "MZ old");
    f.PutFile(".tuvelu-staging\\journal", zeros(512));
    f.http = nullptr;
    for (int start = 0; held && start < 2; ++start) {
      EXPECT_EQ(scenario.Run(), Failure(FailureKind::kFilesFailure));
      EXPECT_EQ(f.FileText(".tuvelu-staging\\old\\tuvel.exe"), "MZ old");
      EXPECT_TRUE(f.CallsStartingWith("Start normal").empty());
    }
    f.nodes.at(f.Path("tuvel.exe")).locked = false;
    auto old_without_version = kOldTree;
    if (held) old_without_version.erase("ver.info");
    ExpectNextStartsRecover(scenario, held ? "old file whose name a held file takes" : "old file whose name is taken",
                            old_without_version);
  }
}

// The largest package a ZIP archive without its 64-bit extension can hold,
// 65,535 names, with the longest lines a journal can have (255 units of three
// bytes each, the largest size), has a journal the start reads back.
TEST(UnreadableJournalTest, JournalOfTheLargestPackageIsReadBack) {
  FakePlatform fake;
  AppDirectory app(fake, fake.app_dir, fake.separator);
  StagingArea staging(app);
  staging.Create();
  std::vector<JournalEntry> entries;
  const auto euros = [](int count) {
    std::string text;
    for (int i = 0; i < count; ++i) text += "€";
    return text;
  };
  entries.push_back({euros(255), std::numeric_limits<std::uint64_t>::max(), 0xFFFFFFFFu, true, std::nullopt});
  entries.push_back({euros(254) + "a", 1, 0, false, std::nullopt});
  for (int i = 2; i < 65535; ++i) {
    entries.push_back({"archivo-" + std::to_string(i) + ".dll", static_cast<std::uint64_t>(i) << 20,
                       0x9E3779B9u * static_cast<std::uint32_t>(i), i % 2 == 0, std::nullopt});
  }
  staging.WriteJournal(entries);
  EXPECT_EQ(staging.ReadJournal(), entries);
  // One name more than an archive can hold is not a journal this installer wrote.
  entries.push_back({"uno-mas.txt", 1, 1, false, std::nullopt});
  fake.nodes.erase(staging.JournalPath());
  staging.WriteJournal(entries);
  EXPECT_THROW(staging.ReadJournal(), UnreadableJournal);
}


// Links where the staging area's folders should be, planted before a start:
// each is acted on itself, never entered; nothing outside the application
// directory is read, moved or deleted, and no foreign program is started.
TEST(LinkTest, PlantedLinksAreNeverEntered) {
  const std::string outside = "C:\\Users\\ana\\Documentos";
  const std::string staging = ".tuvelu-staging";
  // A journal that places the outside "tuvel.exe" if read through the link.
  const std::string foreign = "MZ foreign";
  const std::string journal = "tuvelu placement 2 1\n10 " + [&] {
    char text[9];
    std::snprintf(text, sizeof text, "%08x", ContinueCrc32(0, std::span(reinterpret_cast<const std::uint8_t*>(foreign.data()), foreign.size())));
    return std::string(text);
  }() + " 1 tuvel.exe\n";
  struct Case {
    const char* name;
    std::function<void(FakePlatform&)> lay_out;
    std::map<std::string, std::string> after_offline;
  };
  const Case cases[] = {
      {"the staging folder a link to a folder with a journal",
       [&](FakePlatform& f) {
         f.nodes[outside + "\\journal"].bytes.assign(journal.begin(), journal.end());
         f.nodes[outside + "\\new"].directory = true;
         f.nodes[outside + "\\new\\tuvel.exe"].bytes.assign(foreign.begin(), foreign.end());
         f.nodes[outside + "\\old"].directory = true;
         f.PutJunction(staging, outside);
       },
       kOldTree},
      {"new/ a link, a placement half done",
       [&](FakePlatform& f) {
         f.nodes[outside + "\\tuvel.exe"].bytes.assign(foreign.begin(), foreign.end());
         f.PutDirectory(staging);
         f.PutDirectory(staging + "\\old");
         f.PutJunction(staging + "\\new", outside);
         f.PutFile(staging + "\\journal", journal);
         f.nodes.erase(f.Path("tuvel.exe"));
         f.PutFile(staging + "\\old\\tuvel.exe", "MZ old");
       },
       kOldTree},
      {"old/ a link, a placement half done",
       [&](FakePlatform& f) {
         f.nodes[outside + "\\tuvel.exe"].bytes.assign(foreign.begin(), foreign.end());
         f.PutDirectory(staging);
         f.PutDirectory(staging + "\\new");
         f.PutJunction(staging + "\\old", outside);
         f.PutFile(staging + "\\journal", journal);
         f.PutFile(staging + "\\new\\tuvel.exe", foreign);
       },
       [&] {
         auto tree = kOldTree;
         tree["tuvel.exe"] = foreign;  // the journal's own file, from the staging area
         return tree;
       }()},
  };
  for (const Case& c : cases) {
    Scenario scenario;
    FakePlatform& f = scenario.fake;
    f.nodes[outside].directory = true;
    f.nodes[outside + "\\carta.docx"].bytes = {'h', 'o', 'l', 'a'};
    LayOutOldRelease(scenario);
    c.lay_out(f);
    f.MakeDurable();
    const auto outside_before = f.Tree(outside);
    f.http = nullptr;
    EXPECT_EQ(scenario.Run(), kNormalEnd) << c.name;
    EXPECT_EQ(f.Tree(f.app_dir), c.after_offline) << c.name;
    EXPECT_EQ(f.Tree(outside), outside_before) << c.name;
    EXPECT_TRUE(f.links_refused.empty()) << c.name << ": " << f.links_refused.front();
    ExpectNextStartsRecover(scenario, c.name, c.after_offline);
    EXPECT_EQ(f.Tree(outside), outside_before) << c.name;
  }
}

// A process that swaps the staging folder, new/ or old/ for a link to an
// outside folder at any step of an installation: the link is refused, never
// followed; the outside folder keeps what it holds; the application ends all
// old or all new, and the next starts install.
TEST(LinkTest, LinkSwappedInAtAnyStepIsNeverFollowed) {
  const std::string outside = "C:\\Users\\ana\\Documentos";
  for (const char* target : {".tuvelu-staging", ".tuvelu-staging\\new", ".tuvelu-staging\\old"}) {
    for (int step = 0;; ++step) {
      Scenario scenario;
      FakePlatform& f = scenario.fake;
      f.nodes[outside].directory = true;
      f.nodes[outside + "\\carta.docx"].bytes = {'h', 'o', 'l', 'a'};
      LayOutOldRelease(scenario);
      int seen = 0;
      f.fail_when = [&](const std::string& call) {
        if (call.rfind("Files.", 0) != 0 || seen++ != step) return false;
        auto found = f.nodes.find(f.Path(target));
        if (found == f.nodes.end() || found->second.link) return false;
        // What was there goes elsewhere, out of the run's reach; a link takes its name.
        f.Rename(f.Path(target), "C:\\Users\\ana\\movido");
        f.calls.pop_back();
        f.PutJunction(target, outside);
        return false;
      };
      const std::string where = std::string(target) + " swapped at step " + std::to_string(step);
      const RunOutcome outcome = scenario.Run();
      f.fail_when = nullptr;
      f.nodes.erase("C:\\Users\\ana\\movido");
      std::erase_if(f.nodes, [](const auto& node) { return node.first.rfind("C:\\Users\\ana\\movido\\", 0) == 0; });
      auto tree = f.Tree(f.app_dir);
      // Bookkeeping, and a package left for the next start once the release stood whole.
      std::erase_if(tree, [](const auto& item) {
        return item.first.rfind(".tuvelu-staging", 0) == 0 || item.first == "update.zip";
      });
      auto old_without_version = kOldTree;
      old_without_version.erase("ver.info");
      EXPECT_TRUE(outcome == kNormalEnd ? tree == kNewTree : tree == old_without_version) << where;
      EXPECT_EQ(f.Tree(outside), (std::map<std::string, std::string>{{"carta.docx", "hola"}})) << where;
      ExpectNextStartsRecover(scenario, where);
      EXPECT_EQ(f.Tree(outside), (std::map<std::string, std::string>{{"carta.docx", "hola"}})) << where;
      if (seen <= step) break;
    }
  }
}


// Leftovers that once failed every start: a folder under the package's name
// (set aside with what it holds, as "update.zip-1"), a staging area with a
// file a scanner holds open (renamed aside, hidden, tidied once it is free).
TEST(LeftoverTest, LeftoversThatCannotBeRemovedNeverBlockAnInstallation) {
  {
    Scenario scenario;
    FakePlatform& f = scenario.fake;
    LayOutOldRelease(scenario);
    f.PutDirectory("update.zip");
    f.PutFile("update.zip\\nota.txt", "mine");
    EXPECT_EQ(scenario.Run(), kNormalEnd);
    auto tree = f.Tree(f.app_dir);
    EXPECT_EQ(tree["update.zip-1\\nota.txt"], "mine");
    tree.erase("update.zip-1");
    tree.erase("update.zip-1\\nota.txt");
    EXPECT_EQ(tree, kNewTree);
  }
  {
    Scenario scenario;
    FakePlatform& f = scenario.fake;
    LayOutOldRelease(scenario);
    f.PutDirectory(".tuvelu-staging");
    f.PutDirectory(".tuvelu-staging\\old");
    // An old updater still running from it: a running program keeps its
    // folder movable.
    f.PutFile(".tuvelu-staging\\old\\tuvelu.exe", "MZ updater").in_use = true;
    EXPECT_EQ(scenario.Run(), kNormalEnd);
    auto tree = f.Tree(f.app_dir);
    EXPECT_EQ(tree[".tuvelu-staging-old-1\\old\\tuvelu.exe"], "MZ updater");
    EXPECT_TRUE(f.nodes.at(f.Path(".tuvelu-staging-old-1")).hidden);
    std::erase_if(tree, [](const auto& item) { return item.first.rfind(".tuvelu-staging-old-1", 0) == 0; });
    EXPECT_EQ(tree, kNewTree);
    // Still held at the next start: kept; free at the one after: gone.
    f.http = nullptr;
    EXPECT_EQ(scenario.Run(), kNormalEnd);
    EXPECT_TRUE(f.nodes.count(f.Path(".tuvelu-staging-old-1\\old\\tuvelu.exe")));
    f.nodes.at(f.Path(".tuvelu-staging-old-1\\old\\tuvelu.exe")).in_use = false;
    EXPECT_EQ(scenario.Run(), kNormalEnd);
    EXPECT_EQ(f.Tree(f.app_dir), kNewTree);
  }
  {
    // A file in old/ that a scanner holds without sharing its deletion pins
    // the folder (Windows renames no folder around such a file), and an old/
    // that is not empty is no place for an installation: that start ends in
    // one failure exit with nothing touched, the one after it is let go
    // installs.
    Scenario scenario;
    FakePlatform& f = scenario.fake;
    LayOutOldRelease(scenario);
    f.PutDirectory(".tuvelu-staging");
    f.PutDirectory(".tuvelu-staging\\old");
    f.PutFile(".tuvelu-staging\\old\\tuvelu.exe", "MZ updater").locked = true;
    EXPECT_EQ(scenario.Run(), Failure(FailureKind::kFilesFailure));
    EXPECT_TRUE(f.CallsStartingWith("Start normal").empty());
    EXPECT_EQ(f.FileText(".tuvelu-staging\\old\\tuvelu.exe"), "MZ updater");
    f.nodes.at(f.Path(".tuvelu-staging\\old\\tuvelu.exe")).locked = false;
    ExpectNextStartsRecover(scenario, "a file held in old/");
  }
}

// ---------------------------------------------------------------- nothing lost, nothing stuck

// The application's files as a start that runs the main program sees them:
// the staging area, its leftovers and the package aside.
std::map<std::string, std::string> ApplicationFiles(const FakePlatform& f) {
  auto tree = f.Tree(f.app_dir);
  std::erase_if(tree, [](const auto& item) {
    return item.first.rfind(".tuvelu-staging", 0) == 0 || item.first.rfind("update.zip", 0) == 0;
  });
  return tree;
}

// What every start must keep, whatever holds the files: when it runs the main
// program, one release whole (the old one may have lost "ver.info" to a
// failure exit); the user's file; and each old file of the application,
// somewhere in the application directory, until its new file stands under its
// name. A folder of the user's (`users_folder`) is no file of a release.
void ExpectNothingLostNorMixed(const FakePlatform& f, const std::string& where,
                               const std::string& users_folder = {}) {
  auto files = ApplicationFiles(f);
  // The user's folder, under its own name or set aside beside it.
  std::erase_if(files, [&](const auto& item) {
    if (users_folder.empty()) return false;
    for (const std::string& folder : {users_folder, users_folder + "-1"}) {
      if (item.first.rfind(folder + "\\", 0) == 0 || (item.first == folder && item.second == "<dir>")) return true;
    }
    return false;
  });
  if (!f.CallsStartingWith("Start normal").empty()) {
    auto old_without_version = kOldTree;
    old_without_version.erase("ver.info");
    EXPECT_TRUE(files == kOldTree || files == old_without_version || files == kNewTree) << where;
  }
  const auto at = [&files](const std::string& name) {
    const auto found = files.find(name);
    return found == files.end() ? std::string("<none>") : found->second;
  };
  EXPECT_EQ(at("usuario.cfg"), "mine") << where;
  const auto tree = f.Tree(f.app_dir);
  for (const char* name : {"tuvel.exe", "datos.db"}) {
    if (at(name) == kNewTree.at(name)) continue;
    const std::string old_content = kOldTree.at(name);
    EXPECT_TRUE(std::any_of(tree.begin(), tree.end(), [&](const auto& item) { return item.second == old_content; }))
        << where << ": the old " << name << " is lost";
  }
}

// Files that another program holds open without sharing their deletion (a
// scanner, a backup agent, an editor), from any step of an installation on,
// one or two at a time, across one or two starts; a read-only file in their
// place; a journal and a package that cannot be removed. While they are held,
// no start runs the main program on a mix of old and new files and nothing
// is lost; once they are let go, at most one failure exit, and the next start
// with the server reachable installs the new release.
TEST(HeldFileTest, FilesHeldFromAnyStepNeverGiveAMixNorLoseAFile) {
  enum class Hold { kNoSharing, kSharingReading, kReadOnly };
  const std::vector<std::vector<std::string>> groups = {
      {"ver.info"},
      {"tuvel.exe"},
      {"datos.db"},
      {"update.zip"},
      {".tuvelu-staging\\new\\datos.db"},
      {".tuvelu-staging\\old\\datos.db"},
      {".tuvelu-staging\\journal"},
      {".tuvelu-staging\\journal.done"},
      {"ver.info", "datos.db"},
      {"ver.info", "tuvel.exe"},
      {"tuvel.exe", ".tuvelu-staging\\old\\datos.db"},
      {"datos.db", ".tuvelu-staging\\new\\ver.info"},
  };
  int scenarios = 0;
  for (const auto& names : groups) {
    for (const Hold hold : {Hold::kNoSharing, Hold::kSharingReading, Hold::kReadOnly}) {
      for (const int held_starts : {1, 2}) {
        for (int step = 0;; ++step) {
          Scenario scenario;
          FakePlatform& f = scenario.fake;
          LayOutOldRelease(scenario);
          // From the step on, each name's file is held as soon as it is there.
          int seen = 0;
          f.fail_when = [&](const std::string&) {
            if (seen++ < step) return false;
            for (const std::string& name : names) {
              auto found = f.nodes.find(f.Path(name));
              if (found == f.nodes.end() || found->second.directory) continue;
              if (hold == Hold::kReadOnly) {
                found->second.read_only = true;
              } else {
                found->second.locked = true;
                found->second.shares_reading = hold == Hold::kSharingReading;
              }
            }
            return false;
          };
          std::string where = "holding";
          for (const std::string& name : names) where += " " + name;
          where += std::string(hold == Hold::kNoSharing       ? ", no sharing"
                               : hold == Hold::kSharingReading ? ", sharing reading"
                                                               : ", read-only") +
                   " from step " + std::to_string(step) + " for " + std::to_string(held_starts) + " start(s)";
          for (int start = 0; start < held_starts; ++start) {
            f.calls.clear();
            scenario.Run();
            ExpectNothingLostNorMixed(f, where + ", start " + std::to_string(start + 1));
          }
          const bool reached = seen > step;
          for (auto& [path, node] : f.nodes) node.locked = node.shares_reading = node.read_only = false;
          ExpectNextStartsRecover(scenario, where);
          ++scenarios;
          if (!reached) break;
        }
      }
    }
  }
  EXPECT_GT(scenarios, 2000);
}

// A folder (with the user's file in it) that appears under a name of the
// journal between a kill and the next start is never moved into the staging
// area nor deleted: recovery treats it as the installation does. No start
// runs the main program on a mix; once the folder is gone, the starts
// recover as always.
TEST(HeldFileTest, FolderUnderAJournalNameAfterAKillIsNeverMovedNorLost) {
  for (const char* name : {"ver.info", "tuvel.exe", "datos.db", "léame.txt"}) {
    for (int kill_at = 0;; ++kill_at) {
      Scenario scenario;
      FakePlatform& f = scenario.fake;
      LayOutOldRelease(scenario);
      if (!KilledAt(scenario, kill_at, [&](const std::string& call) { return MovesAnApplicationFile(f, call); })) break;
      if (f.nodes.count(f.Path(name))) continue;  // the name is not free
      const std::string where = std::string("a folder under ") + name + " after a kill at move " + std::to_string(kill_at);
      f.PutDirectory(name);
      f.PutFile(std::string(name) + "\\mis-datos.txt", "el trabajo de Ana");
      for (const bool online : {false, true}) {
        f.calls.clear();
        if (!online) f.http = nullptr;
        if (online) f.http = [&scenario](const HttpRequest& request) { return scenario.server(request); };
        scenario.Run();
        // Never moved into the staging area: under its name, or set aside
        // beside it so that the start can finish or undo.
        const std::string folder = f.nodes.count(f.Path(std::string(name) + "\\mis-datos.txt"))
                                       ? std::string(name)
                                       : std::string(name) + "-1";
        EXPECT_EQ(f.FileText(folder + "\\mis-datos.txt"), "el trabajo de Ana") << where;
        ExpectNothingLostNorMixed(f, where, name);
        if (online) {
          EXPECT_EQ(folder, std::string(name) + "-1") << where << ": set aside, it stops no start";
          EXPECT_EQ(f.CallsStartingWith("Start normal").size(), 1u) << where;
        }
      }
      for (const std::string& folder : {std::string(name), std::string(name) + "-1"}) {
        const std::string inside = f.Path(folder + "\\mis-datos.txt");
        if (!f.nodes.count(inside)) continue;
        f.nodes.erase(inside);
        f.nodes.erase(f.Path(folder));
      }
      ExpectNextStartsRecover(scenario, where);
    }
  }
}

// A package that a scanner holds after a complete installation is a leftover
// for the next start, never a reason to undo the release; a journal that
// cannot be retired fails no start.
TEST(HeldFileTest, PackageOrRetiredJournalThatCannotBeRemovedFailsNothing) {
  for (const char* held : {"update.zip", ".tuvelu-staging\\journal.done"}) {
    Scenario scenario;
    FakePlatform& f = scenario.fake;
    LayOutOldRelease(scenario);
    const std::string path = f.Path(held);
    f.fail_when = [&](const std::string& call) {
      // Held from its first removal on.
      if (call.rfind("Files.Remove", 0) == 0 && call.find(path) != std::string::npos && f.nodes.count(path)) {
        f.nodes.at(path).locked = true;
        f.nodes.at(path).shares_reading = true;
      }
      return false;
    };
    EXPECT_EQ(scenario.Run(), kNormalEnd) << held;
    EXPECT_EQ(ApplicationFiles(f), kNewTree) << held;
    EXPECT_EQ(f.CallsStartingWith("Start normal").size(), 1u) << held;
    f.http = nullptr;
    for (int start = 0; start < 2; ++start) {
      f.calls.clear();
      EXPECT_EQ(scenario.Run(), kNormalEnd) << held;
      EXPECT_EQ(ApplicationFiles(f), kNewTree) << held;
    }
    for (auto& [node_path, node] : f.nodes) node.locked = false;
    ExpectNextStartsRecover(scenario, held, kNewTree);
  }
}

// A retired journal that another program keeps holding stays in the staging
// area under its name, and the staging area with it (a folder holding such a
// file cannot be renamed either): each later installation works in that
// folder, retires its own journal under the next free name and removes it,
// and installs its release whole with no failure exit.
TEST(HeldFileTest, RetiredJournalsHeldOneAfterAnotherEachTakeTheNextName) {
  Scenario scenario;
  FakePlatform& f = scenario.fake;
  LayOutOldRelease(scenario);
  const std::string staging = f.Path(".tuvelu-staging");
  // Each retired journal is held from its removal on, for good.
  f.fail_when = [&](const std::string& call) {
    const std::string remove = "Files.Remove " + staging + "\\journal.done";
    if (call.rfind(remove, 0) == 0) {
      auto found = f.nodes.find(call.substr(std::string("Files.Remove ").size()));
      if (found != f.nodes.end()) found->second.locked = true;
    }
    return false;
  };
  const std::vector<std::string> retired = {"journal.done", "journal.done-1", "journal.done-2"};
  for (std::size_t release = 0; release < retired.size(); ++release) {
    const std::string version = std::to_string(release + 2) + ".0";
    const std::string where = "release " + version;
    auto files = kRelease;
    files[0].content = version;
    files[1].content = "MZ main program " + version;
    scenario.server.version = version;
    scenario.server.package = BuildZip(files);
    f.calls.clear();
    EXPECT_EQ(scenario.Run(), kNormalEnd) << where;
    EXPECT_EQ(f.FileText("ver.info"), version) << where;
    EXPECT_EQ(f.FileText("tuvel.exe"), "MZ main program " + version) << where;
    EXPECT_EQ(f.CallsStartingWith("Start normal").size(), 1u) << where;
    std::map<std::string, std::string> held;
    for (std::size_t i = 0; i <= release; ++i) held[".tuvelu-staging\\" + retired[i]] = "";
    auto left = f.Tree(f.app_dir);
    std::erase_if(left, [](const auto& item) {
      return item.first.rfind(".tuvelu-staging\\journal", 0) != 0;
    });
    for (auto& [name, text] : left) text = "";
    EXPECT_EQ(left, held) << where << ": only the held retired journals stay";
  }
  for (auto& [path, node] : f.nodes) node.locked = false;
  f.fail_when = nullptr;
  f.calls.clear();
  EXPECT_EQ(scenario.Run(), kNormalEnd);
  EXPECT_FALSE(f.nodes.count(staging)) << "let go, the staging area goes";
}

// A file with the same bytes in both releases never moves: a kill after the
// journal, its staged copy gone (a scanner), and the next start finishes the
// new release all the same, with no failure exit.
TEST(HeldFileTest, UnchangedFileWhoseStagedCopyVanishedCountsAsPlaced) {
  for (int kill_at = 0;; ++kill_at) {
    Scenario scenario;
    FakePlatform& f = scenario.fake;
    LayOutOldRelease(scenario);
    f.PutFile("léame.txt", "versión nueva");
    f.MakeDurable();
    if (!KilledAt(scenario, kill_at, [&](const std::string& call) { return call.rfind("Files.Rename", 0) == 0; })) break;
    const std::string where = "killed at rename " + std::to_string(kill_at);
    f.nodes.erase(f.Path(".tuvelu-staging\\new\\léame.txt"));
    EXPECT_EQ(f.FileText("léame.txt"), "versión nueva") << where;
    auto old_tree = kOldTree;
    old_tree["léame.txt"] = "versión nueva";
    ExpectNextStartsRecover(scenario, where,
                            f.nodes.count(f.Path(".tuvelu-staging\\journal")) ? kNewTree : old_tree);
  }
}

// A staged file whose bytes changed after it was written, its size the same,
// refuses the package at the read-back, before any file of the application
// moves (a check by size alone would only find it after the moves).
TEST(HeldFileTest, StagedFileChangedAtItsOwnSizeIsCaughtBeforeAnyMove) {
  Scenario scenario;
  FakePlatform& f = scenario.fake;
  LayOutOldRelease(scenario);
  const std::string staged = f.Path(".tuvelu-staging\\new\\datos.db");
  f.fail_when = [&](const std::string& call) {
    if (call == "Files.FlushFile " + staged) {
      for (std::uint8_t& byte : f.nodes.at(staged).bytes) byte ^= 0x5A;
    }
    return false;
  };
  EXPECT_EQ(scenario.Run(), Failure(FailureKind::kFilesFailure));
  for (const std::string& call : f.calls) EXPECT_FALSE(MovesAnApplicationFile(f, call)) << call;
  EXPECT_TRUE(f.CallsStartingWith("Files.RenameDurably " + f.Path(".tuvelu-staging\\journal.draft")).empty());
}

// A rollback moves off a name only the file the installation placed there:
// a file of someone else's under a name that had none, with the package's
// bytes or not, stays where it is.
TEST(HeldFileTest, RollbackNeverMovesOffANameAFileTheInstallationDidNotPlace) {
  struct Case {
    const char* name;
    std::string standing;
    bool staged_copy;
  };
  const Case cases[] = {
      {"the package's bytes, its staged copy still there", "notas nuevas", true},
      {"other bytes, its staged copy still there", "las notas de Ana", true},
      {"other bytes, its staged copy gone", "las notas de Ana", false},
  };
  for (const Case& c : cases) {
    Scenario scenario;
    FakePlatform& f = scenario.fake;
    LayOutOldRelease(scenario);
    // Killed with "ver.info" moved aside, its new copy lost: the next start
    // can only put the old files back.
    f.nodes.erase(f.Path("ver.info"));
    f.PutDirectory(".tuvelu-staging");
    f.PutDirectory(".tuvelu-staging\\new");
    f.PutDirectory(".tuvelu-staging\\old");
    f.PutFile(".tuvelu-staging\\old\\ver.info", "1.0");
    if (c.staged_copy) f.PutFile(".tuvelu-staging\\new\\notas.txt", "notas nuevas");
    f.PutFile("notas.txt", c.standing);
    const std::vector<std::uint8_t> fresh = {'n', 'o', 't', 'a', 's', ' ', 'n', 'u', 'e', 'v', 'a', 's'};
    const std::string journal = "tuvelu placement 2 2\n12 " + [&] {
      char hex[9];
      std::snprintf(hex, sizeof hex, "%08x", ContinueCrc32(0, fresh));
      return std::string(hex);
    }() + " 0 notas.txt\n3 1c291ca3 1 ver.info\n";
    f.PutFile(".tuvelu-staging\\journal", journal);
    f.http = nullptr;
    EXPECT_EQ(scenario.Run(), kNormalEnd) << c.name;
    EXPECT_EQ(f.FileText("notas.txt"), c.standing) << c.name;
    EXPECT_EQ(f.FileText("ver.info"), "1.0") << c.name;
  }
}

// ---------------------------------------------------------------- on a real directory

class RealDirectoryTest : public RunTest {
 public:
  void SetUp() override {
    root = MakeScratchDirectory("tuvelu-install");
    std::filesystem::create_directories(root / "app dir");
    fake.app_dir = (root / "app dir").string();
    fake.separator = '/';
    Write("ver.info", "1.0");
    Write("tuvel.exe", "MZ old");
    Write("datos.db", "old data");
    Write("usuario.cfg", "mine");
    server.package = BuildZip(kRelease);
    Serve();
  }
  void TearDown() override { std::filesystem::remove_all(root); }

  void Write(const std::string& name, const std::string& content) {
    std::ofstream(root / "app dir" / name, std::ios::binary) << content;
  }
  std::map<std::string, std::string> Tree() const {
    std::map<std::string, std::string> tree;
    for (const auto& item : std::filesystem::recursive_directory_iterator(root / "app dir")) {
      const std::string name = std::filesystem::relative(item.path(), root / "app dir").string();
      if (item.is_directory()) {
        tree[name] = "<dir>";
      } else {
        std::ifstream in(item.path(), std::ios::binary);
        tree[name] = std::string(std::istreambuf_iterator<char>(in), {});
      }
    }
    return tree;
  }
  std::map<std::string, std::string> InstalledTree() const {
    return {{"ver.info", "2.0"},
            {"tuvel.exe", "MZ new main program"},
            {"datos.db", std::string(20000, 'd')},
            {"léame.txt", "versión nueva"},
            {"usuario.cfg", "mine"}};
  }

  std::filesystem::path root;
  posix::PosixFileSystem disk;
};

TEST_F(RealDirectoryTest, UpdateInstallsIntoARealDirectory) {
  ASSERT_EQ(RunWithFiles(disk), kNormalEnd);
  EXPECT_EQ(Tree(), InstalledTree());
}

TEST_F(RealDirectoryTest, CorruptPackageLeavesTheDirectoryByteForByte) {
  server.package = CorruptRelease();
  auto before = Tree();
  before.erase("ver.info");
  EXPECT_EQ(RunWithFiles(disk), Failure(FailureKind::kFilesFailure));
  EXPECT_EQ(Tree(), before);
}

// Stands for a process killed at some moment: from its n-th change on, every
// change of the file system fails, and nothing of the run runs after it.
// Durability is the power-cut fake's subject, not this one's: on a real disk
// the flushes are left out (kept as plain renames), which keeps the test fast.
struct SimulatedKill {};

class DyingFileSystem final : public FileSystem {
 public:
  DyingFileSystem(FileSystem& disk, int changes_before_death, bool flushes = true)
      : disk_(disk), remaining_(changes_before_death), flushes_(flushes) {}

  bool died() const { return remaining_ < 0; }

  FileAttributes Attributes(const std::string& path) override { return disk_.Attributes(path); }
  std::unique_ptr<ReadableFile> OpenRead(const std::string& path) override {
    return disk_.OpenRead(path);
  }
  std::unique_ptr<WritableFile> OpenWrite(const std::string& path) override {
    Change();
    return std::make_unique<DyingWriter>(*this, disk_.OpenWrite(path));
  }
  std::unique_ptr<WritableFile> CreateNew(const std::string& path) override {
    Change();
    return std::make_unique<DyingWriter>(*this, disk_.CreateNew(path));
  }
  std::unique_ptr<WritableFile> OpenToContinue(const std::string& path) override {
    Change();
    return std::make_unique<DyingWriter>(*this, disk_.OpenToContinue(path));
  }
  void Remove(const std::string& path) override {
    Change();
    disk_.Remove(path);
  }
  void Rename(const std::string& from, const std::string& to) override {
    Change();
    disk_.Rename(from, to);
  }
  void MakeDirectory(const std::string& path) override {
    Change();
    disk_.MakeDirectory(path);
  }
  void RemoveEmptyDirectory(const std::string& path) override {
    Change();
    disk_.RemoveEmptyDirectory(path);
  }
  std::vector<std::string> List(const std::string& directory) override {
    return disk_.List(directory);
  }
  void RemoveTree(const std::string& path) override {
    Change();
    disk_.RemoveTree(path);
  }
  void CheckMovable(const std::string& path) override { disk_.CheckMovable(path); }
  void FlushFile(const std::string& path) override {
    if (flushes_) disk_.FlushFile(path);
  }
  void FlushDirectory(const std::string& path) override {
    if (flushes_) disk_.FlushDirectory(path);
  }
  void RenameDurably(const std::string& from, const std::string& to) override {
    Change();
    if (flushes_) {
      disk_.RenameDurably(from, to);
    } else {
      disk_.Rename(from, to);
    }
  }
  void Hide(const std::string& path) override { disk_.Hide(path); }
  void CopyMode(const std::string& from, const std::string& to) override {
    disk_.CopyMode(from, to);
  }

 private:
  class DyingWriter final : public WritableFile {
   public:
    DyingWriter(DyingFileSystem& owner, std::unique_ptr<WritableFile> file)
        : owner_(owner), file_(std::move(file)) {}
    void Append(std::span<const std::uint8_t> bytes) override {
      owner_.Change();
      file_->Append(bytes);
    }
    void Close() override {
      owner_.Change();
      file_->Close();
    }

   private:
    DyingFileSystem& owner_;
    std::unique_ptr<WritableFile> file_;
  };

  void Change() {
    if (--remaining_ < 0) throw SimulatedKill{};
  }
  FileSystem& disk_;
  int remaining_;
  bool flushes_;
};

// An update killed at its n-th change of the file system, for every n until
// one goes through; then a start with the server unreachable, which must
// start the main program on a directory all old or all new with nothing left
// over; then a start with the server, which installs.
void KillAtEveryChange(RealDirectoryTest& test, bool on_disk) {
  const std::map<std::string, std::string> old_tree = {
      {"ver.info", "1.0"}, {"tuvel.exe", "MZ old"}, {"datos.db", "old data"}, {"usuario.cfg", "mine"}};
  const std::map<std::string, std::string> new_tree = test.InstalledTree();
  int kill_at = 0;
  for (;; ++kill_at) {
    Scenario scenario;
    FakePlatform& fake = scenario.fake;
    scenario.server.package = BuildZip(kRelease);
    if (on_disk) {
      std::filesystem::remove_all(test.root / "app dir");
      std::filesystem::create_directories(test.root / "app dir");
      fake.app_dir = (test.root / "app dir").string();
      fake.separator = '/';
      for (const auto& [name, content] : old_tree) test.Write(name, content);
    } else {
      for (const auto& [name, content] : old_tree) fake.PutFile(name, content);
      fake.nodes[fake.Path("datos.db")].read_only = true;
    }
    FileSystem& files = on_disk ? static_cast<FileSystem&>(test.disk) : fake;
    const auto tree = [&] { return on_disk ? test.Tree() : fake.Tree(fake.app_dir); };
    const auto run = [&](FileSystem& with) {
      Platform platform = fake.platform_with_files(with);
      return UpdateRun(platform, kServerBase);
    };
    const std::string where = (on_disk ? "on disk, killed at change " : "in memory, killed at change ") +
                              std::to_string(kill_at);

    DyingFileSystem dying(files, kill_at, !on_disk);
    DyingFileSystem living(files, std::numeric_limits<int>::max(), !on_disk);
    bool killed = false;
    try {
      run(dying);
    } catch (const SimulatedKill&) {
      killed = true;
    }

    fake.calls.clear();
    fake.http = nullptr;
    EXPECT_EQ(run(living), kNormalEnd) << where;
    EXPECT_EQ(fake.CallsStartingWith("Start normal").size(), 1u) << where;
    const auto recovered = tree();
    EXPECT_TRUE(recovered == old_tree || recovered == new_tree) << where;

    fake.calls.clear();
    fake.http = [&scenario](const HttpRequest& request) { return scenario.server(request); };
    EXPECT_EQ(run(living), kNormalEnd) << where;
    EXPECT_EQ(tree(), new_tree) << where;
    if (!killed) break;
  }
  // Every change of a whole update was a point of death once.
  EXPECT_GT(kill_at, 20);
}

TEST_F(RealDirectoryTest, RunKilledAtAnyChangeIsFinishedOrUndoneAtTheNextStart) {
  KillAtEveryChange(*this, true);
}

TEST_F(RealDirectoryTest, RunKilledAtAnyChangeOnWindowsRulesIsFinishedOrUndoneAtTheNextStart) {
  KillAtEveryChange(*this, false);
}

}  // namespace
}  // namespace tuvelu::testing
