/*
 * Exercises PosixFileSystem on real files in a temporary directory that is made anew for each test
 * and removed after it. One fixture uses a file system without a confining folder; the second adds
 * an application folder, an outside folder with matching file names, and a file system confined to
 * the first. The link tests run a shared table of calls while links lead from one folder to the
 * other, and compare snapshots of the outside folder from before and after, so that an effect
 * through a link shows as a difference.
 */
#include "platform/posix/posix_files.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <tuple>
#include <functional>
#include <iterator>
#include <map>
#include <numeric>
#include <optional>

namespace tuvelu::posix {
namespace {

namespace fs = std::filesystem;

class PosixFilesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string pattern = (fs::temp_directory_path() / "tuvelu-files-XXXXXX").string();
    // mkdtemp writes the name it chose over the X characters in this same string, so the root is
    // taken from it only after the call.
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    root_ = pattern;
  }
  void TearDown() override {
    // Gives the owner's rights on the root back first, in case a test took them away; without them
    // its entries could not be listed or deleted.
    fs::permissions(root_, fs::perms::owner_all, fs::perm_options::add);
    fs::remove_all(root_);
  }

  std::string Path(const std::string& name) const { return (root_ / name).string(); }

  void WriteText(const std::string& name, const std::string& text) const {
    std::ofstream(Path(name), std::ios::binary) << text;
  }

  std::string ReadText(const std::string& name) const {
    std::ifstream in(Path(name), std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
  }

  // Runs the call and returns the code of the SystemError it raises. A call that raises nothing is
  // recorded as a failure and yields 0, which equals none of the errno values the tests expect; an
  // exception of another type passes through and fails the test.
  template <typename Call>
  long ErrorCode(Call call) {
    try {
      call();
    } catch (const SystemError& error) {
      return error.code();
    }
    ADD_FAILURE() << "no SystemError raised";
    return 0;
  }

  fs::path root_;
  PosixFileSystem files_;
};

// Each row names only the flags that must be set, and the others keep their defaults. The rows fix
// three rules: a link is reported as a link whether its target is a file, a folder or missing; a
// leading dot does not make an entry hidden; and an entry that is neither file, folder nor link,
// here a pipe, counts as a system entry.
TEST_F(PosixFilesTest, AttributesByKindOfEntry) {
  WriteText("plain", "x");
  WriteText(".dotted", "x");
  WriteText("locked", "x");
  // Leaves no write bit for anyone, which is the state the read_only row describes.
  fs::permissions(Path("locked"), fs::perms::owner_read | fs::perms::group_read);
  fs::create_directory(Path("folder"));
  ASSERT_EQ(::mkfifo(Path("pipe").c_str(), 0600), 0);
  fs::create_symlink(Path("plain"), Path("link"));
  fs::create_symlink(Path("missing"), Path("dangling"));
  fs::create_directory_symlink(Path("folder"), Path("folder link"));

  struct Case {
    std::string name;
    FileAttributes expected;
  };
  const Case cases[] = {
      {"missing", {}},
      {"plain/below", {}},  // a path through a file names nothing
      {"plain", {.exists = true}},
      {".dotted", {.exists = true}},
      {"link", {.exists = true, .link = true}},
      {"dangling", {.exists = true, .link = true}},
      {"folder link", {.exists = true, .link = true}},
      {"locked", {.exists = true, .read_only = true}},
      {"folder", {.exists = true, .directory = true}},
      {"pipe", {.exists = true, .system = true}},
  };
  for (const Case& c : cases) {
    FileAttributes got = files_.Attributes(Path(c.name));
    EXPECT_EQ(got.exists, c.expected.exists) << c.name;
    EXPECT_EQ(got.directory, c.expected.directory) << c.name;
    EXPECT_EQ(got.hidden, c.expected.hidden) << c.name;
    EXPECT_EQ(got.system, c.expected.system) << c.name;
    EXPECT_EQ(got.read_only, c.expected.read_only) << c.name;
    EXPECT_EQ(got.link, c.expected.link) << c.name;
  }
}

// A link in the application directory may point anywhere: every call acts on
// the link itself and leaves what it points at alone.
TEST_F(PosixFilesTest, LinksAreNeverFollowed) {
  fs::create_directories(Path("elsewhere/deep"));
  WriteText("elsewhere/letter.txt", "mine");
  WriteText("elsewhere/deep/photo.jpg", "mine too");
  fs::create_directory(Path("app"));
  // Links stand where the updater's own names would be: its staging folder, its download and its
  // version file. A call that followed one would hit the files in elsewhere, whose text is checked
  // at the end.
  fs::create_directory_symlink(Path("elsewhere"), Path("app/.tuvelu-staging"));
  fs::create_symlink(Path("elsewhere/letter.txt"), Path("app/update.zip"));
  fs::create_symlink(Path("elsewhere/letter.txt"), Path("app/ver.info"));
  fs::create_directory(Path("app/stale"));
  fs::create_directory(Path("app/stale/sub"));
  WriteText("app/stale/sub/x", "x");
  // Deleting a file needs write permission on its folder, not on the file, so a read-only file
  // must not stop RemoveTree.
  fs::permissions(Path("app/stale/sub/x"), fs::perms::owner_read);
  // A link deep inside a real tree: a recursive delete that descended into it would take
  // letter.txt and photo.jpg along.
  fs::create_directory_symlink(Path("elsewhere"), Path("app/stale/sub/into"));
  fs::create_symlink(Path("elsewhere/letter.txt"), Path("app/stale/file link"));

  // ELOOP is the error POSIX open gives for a link in the last component when told not to follow
  // it.
  EXPECT_EQ(ErrorCode([&] { files_.OpenWrite(Path("app/update.zip")); }), ELOOP);
  EXPECT_EQ(ErrorCode([&] { files_.OpenRead(Path("app/ver.info")); }), ELOOP);
  files_.RemoveTree(Path("app/.tuvelu-staging"));
  files_.Remove(Path("app/update.zip"));
  files_.Rename(Path("app/ver.info"), Path("app/moved"));
  EXPECT_TRUE(fs::is_symlink(Path("app/moved")));
  files_.RemoveTree(Path("app/stale"));
  // A missing tree is not an error: an exception here would leave the test body and fail it.
  files_.RemoveTree(Path("app/missing"));

  // symlink_status looks at the entry itself. A plain exists follows a link and would also call a
  // link gone if only its target had been deleted.
  EXPECT_FALSE(fs::exists(fs::symlink_status(Path("app/.tuvelu-staging"))));
  EXPECT_FALSE(fs::exists(fs::symlink_status(Path("app/update.zip"))));
  EXPECT_FALSE(fs::exists(Path("app/stale")));
  EXPECT_EQ(ReadText("elsewhere/letter.txt"), "mine");
  EXPECT_EQ(ReadText("elsewhere/deep/photo.jpg"), "mine too");
}

TEST_F(PosixFilesTest, WrittenPiecesReadBackExactly) {
  // Pieces around the buffer size: small, a download piece, larger than the buffer.
  std::vector<std::size_t> piece_sizes = {1, 524288, 524288, 7, PosixFileSystem::kWriteBufferSize + 3, 0, 524288};
  std::vector<std::uint8_t> expected;
  {
    auto out = files_.OpenWrite(Path("update.zip"));
    for (std::size_t size : piece_sizes) {
      std::vector<std::uint8_t> piece(size);
      // The value depends on the byte's place in the whole file, not in its piece: offset 1 gives
      // 31, offset 10 gives 310 % 251 = 59. The pattern repeats only every 251 bytes, so a piece
      // that is lost, doubled or shifted by a buffer's length does not match.
      for (std::size_t i = 0; i < size; ++i) piece[i] = static_cast<std::uint8_t>((expected.size() + i) * 31 % 251);
      out->Append(piece);
      expected.insert(expected.end(), piece.begin(), piece.end());
    }
    out->Close();
  }
  auto in = files_.OpenRead(Path("update.zip"));
  ASSERT_EQ(in->Size(), expected.size());

  // Asks for 100 bytes more than the file holds, so the count returned must be the file's size and
  // not the buffer's.
  std::vector<std::uint8_t> whole(expected.size() + 100);
  EXPECT_EQ(in->ReadAt(0, whole), expected.size());  // fewer only at the end
  whole.resize(expected.size());
  EXPECT_EQ(whole, expected);

  std::vector<std::uint8_t> middle(1000);
  // The first piece is 1 byte and the second 524288, so the second ends at offset 524289. This
  // read starts at 524278 and runs for 1000 bytes, across the join with the third piece.
  ASSERT_EQ(in->ReadAt(524288 - 10, middle), middle.size());
  EXPECT_TRUE(std::equal(middle.begin(), middle.end(), expected.begin() + 524288 - 10));
  // A read that starts beyond the end gives zero bytes, not an error.
  EXPECT_EQ(in->ReadAt(expected.size() + 5, middle), 0u);
}

TEST_F(PosixFilesTest, OpenWriteTruncatesAndDestructorFlushes) {
  // The old text is longer than the new one on purpose: without truncation the file would read
  // "2.0uch longer old content".
  WriteText("ver.info", "a much longer old content");
  {
    auto out = files_.OpenWrite(Path("ver.info"));
    const std::uint8_t bytes[] = {'2', '.', '0'};
    out->Append(bytes);
  }  // closed without Close()
  EXPECT_EQ(ReadText("ver.info"), "2.0");
}

TEST_F(PosixFilesTest, NewFilesNamedLikeProgramsAreExecutable) {
  // New files get their mode through the process's umask, so it is fixed here: with 022, 0777
  // becomes 0755 and 0666 becomes 0644, whatever the caller's environment. The old mask is put
  // back at the end because the other tests share the process.
  const mode_t old_mask = ::umask(022);
  const struct {
    const char* name;
    // The row "exe" has the letters but no dot, so it is a bare name without an extension and must
    // stay non-executable.
    bool executable;
  } cases[] = {{"tuvel.exe", true}, {"TUVEL.EXE", true}, {"ver.info", false}, {"exe", false}, {"update.zip", false}};
  for (const auto& c : cases) {
    files_.OpenWrite(Path(c.name))->Close();
    struct stat info {};
    ASSERT_EQ(::stat(Path(c.name).c_str(), &info), 0);
    EXPECT_EQ((info.st_mode & 0777), c.executable ? 0755u : 0644u) << c.name;
  }
  ::umask(old_mask);
}

TEST_F(PosixFilesTest, CloseReportsAFailedWrite) {
  if (!fs::exists("/dev/full")) GTEST_SKIP() << "no /dev/full";
  // This device opens normally and fails each write with ENOSPC. The 4096 bytes fit into the
  // writer's buffer, so Append succeeds and the error can surface only when Close flushes.
  auto out = files_.OpenWrite("/dev/full");
  std::vector<std::uint8_t> piece(4096, 1);
  out->Append(piece);  // still buffered
  EXPECT_EQ(ErrorCode([&] { out->Close(); }), ENOSPC);
  // A Close that failed still closes the writer: a further Append is refused with EBADF instead of
  // being buffered and lost.
  EXPECT_EQ(ErrorCode([&] { out->Append(piece); }), EBADF);
}

TEST_F(PosixFilesTest, RenameNeverReplacesATarget) {
  WriteText("staged", "new");
  WriteText("tuvel.exe", "old");
  // The plain POSIX rename would silently replace the target. Here the call must fail and leave
  // both files as they were, so a caller that wants to replace a file first has to remove or move
  // the old one.
  EXPECT_EQ(ErrorCode([&] { files_.Rename(Path("staged"), Path("tuvel.exe")); }), EEXIST);
  EXPECT_EQ(ReadText("staged"), "new");
  EXPECT_EQ(ReadText("tuvel.exe"), "old");

  files_.Remove(Path("tuvel.exe"));
  files_.Rename(Path("staged"), Path("tuvel.exe"));
  EXPECT_EQ(ReadText("tuvel.exe"), "new");
  EXPECT_FALSE(fs::exists(Path("staged")));

  fs::create_directory(Path("dir"));
  files_.Rename(Path("dir"), Path("dir2"));
  EXPECT_TRUE(fs::is_directory(Path("dir2")));
}

TEST_F(PosixFilesTest, DirectoriesAndListing) {
  files_.MakeDirectory(Path("stage"));
  // Making a folder that exists is an error, so the caller learns that the folder it got is not
  // new.
  EXPECT_EQ(ErrorCode([&] { files_.MakeDirectory(Path("stage")); }), EEXIST);
  WriteText("stage/a", "1");
  WriteText("stage/.b", "2");
  fs::create_directory(Path("stage/c"));

  std::vector<std::string> names = files_.List(Path("stage"));
  // A directory is listed in no fixed order, hence the sort. The result also shows that dotted
  // names are included while "." and ".." are left out.
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{".b", "a", "c"}));

  // Neither call may delete more than it was asked to: a folder with entries is refused, and
  // Remove takes no folder at all, not even an empty one. The folder can go only after its
  // entries, as the next lines do it.
  EXPECT_EQ(ErrorCode([&] { files_.RemoveEmptyDirectory(Path("stage")); }), ENOTEMPTY);
  EXPECT_EQ(ErrorCode([&] { files_.Remove(Path("stage/c")); }), EISDIR);
  files_.Remove(Path("stage/a"));
  files_.Remove(Path("stage/.b"));
  files_.RemoveEmptyDirectory(Path("stage/c"));
  files_.RemoveEmptyDirectory(Path("stage"));
  EXPECT_FALSE(fs::exists(Path("stage")));
}

TEST_F(PosixFilesTest, FailuresCarryTheErrorNumberAndText) {
  try {
    files_.OpenRead(Path("missing"));
    FAIL() << "no error";
  } catch (const SystemError& error) {
    EXPECT_EQ(error.code(), ENOENT);
    // Looks for the system's text anywhere in the message, so the words around it may change
    // without breaking the test.
    EXPECT_NE(std::string(error.what()).find("No such file or directory"), std::string::npos);
  }
  EXPECT_EQ(ErrorCode([&] { files_.Remove(Path("missing")); }), ENOENT);
  EXPECT_EQ(ErrorCode([&] { files_.List(Path("missing")); }), ENOENT);
  EXPECT_EQ(ErrorCode([&] { files_.RemoveEmptyDirectory(Path("missing")); }), ENOENT);
  EXPECT_EQ(ErrorCode([&] { files_.Rename(Path("missing"), Path("other")); }), ENOENT);
}

// The updater's file system is confined to its application directory: below
// it, no component of a path is followed through a link.
class ConfinedFilesTest : public PosixFilesTest {
 protected:
  void SetUp() override {
    // The base class makes the temporary root, which each path below is built on.
    PosixFilesTest::SetUp();
    fs::create_directories(Path("app/.tuvelu-staging/new"));
    fs::create_directories(Path("app/.tuvelu-staging/old"));
    fs::create_directories(Path("outside/new"));
    fs::create_directories(Path("outside/old"));
    // The outside folder repeats the names used in the staging area. A call that went through a
    // link would thus find real files to change, instead of failing because the name is missing
    // and so hiding the mistake.
    for (const char* name : {"outside/journal", "outside/tuvel.exe", "outside/datos.bin", "outside/new/tuvel.exe",
                             "outside/new/datos.bin", "outside/old/tuvel.exe", "outside/old/datos.bin",
                             "outside/sub/x"}) {
      // Cuts off the last component to get the parent folder; for outside/sub/x this makes
      // outside/sub, which is not created above.
      fs::create_directories(Path(name).substr(0, Path(name).find_last_of('/')));
      // The text begins with the word outside, the mark by which NothingFromOutside recognises
      // content that was moved or copied into the application folder.
      WriteText(name, std::string("outside ") + name);
    }
    WriteText("app/tuvel.exe", "app program");
    app_ = Path("app");
    confined_.emplace(app_);
  }

  std::string App(const std::string& name) const { return app_ + "/" + name; }

  // Every entry below `folder`: its kind, its mode and what a file holds.
  std::map<std::string, std::string> Snapshot(const std::string& folder) const {
    // Keyed by path, so two snapshots are equal whatever order the folder is walked in. The
    // iterator does not descend into linked folders by default, so what lies behind a link is not
    // counted as part of the folder.
    std::map<std::string, std::string> entries;
    for (const auto& entry : fs::recursive_directory_iterator(Path(folder))) {
      // The status of the entry itself, so a link is recorded as a link and not as what it points
      // at.
      const fs::file_status status = entry.symlink_status();
      std::string what = std::to_string(static_cast<int>(status.type())) + " " +
                         std::to_string(static_cast<int>(status.permissions())) + " ";
      // Links are not read, because that would show an outside file's text as if it were stored
      // here.
      if (status.type() == fs::file_type::regular) what += ReadText(fs::relative(entry.path(), root_).string());
      entries[fs::relative(entry.path(), root_).string()] = what;
    }
    return entries;
  }

  // No file of the application directory holds what an outside file held.
  bool NothingFromOutside() const {
    for (const auto& [path, what] : Snapshot("app")) {
      // The space before the word is the separator that Snapshot puts after the mode. An outside
      // file with mode 0644, printed in decimal, would read "420 outside outside/journal" after
      // its type.
      if (what.find(" outside ") != std::string::npos) {
        ADD_FAILURE() << path << " came from outside";
        return false;
      }
    }
    return true;
  }

  std::string app_;
  std::optional<PosixFileSystem> confined_;
};

// Every call of the file system, on paths below the application directory.
struct Operation {
  const char* name;
  std::function<void(FileSystem&, const std::string& app)> call;
};

const std::vector<Operation>& EveryOperation() {
  // Built once and shared by the link tests. Between them the paths cross the staging folder, new
  // and old, and the moves run both into and out of the staging area, so a link at any of these
  // places is met by some call. The entries check nothing themselves, and some raise SystemError
  // just because a file is missing; the tests judge by what changed on disk.
  static const std::vector<Operation> operations = {
      {"Attributes", [](FileSystem& f, const std::string& a) {
         f.Attributes(a + "/.tuvelu-staging/journal");
         f.Attributes(a + "/.tuvelu-staging/new/tuvel.exe");
       }},
      {"OpenRead", [](FileSystem& f, const std::string& a) { f.OpenRead(a + "/.tuvelu-staging/journal"); }},
      {"OpenRead new", [](FileSystem& f, const std::string& a) { f.OpenRead(a + "/.tuvelu-staging/new/tuvel.exe"); }},
      {"OpenWrite", [](FileSystem& f, const std::string& a) {
         // The count 7 leaves out the literal's terminating zero. The writer is a temporary, so it
         // is destroyed, and its buffer written out, at the end of this statement.
         f.OpenWrite(a + "/.tuvelu-staging/journal")->Append(std::span<const std::uint8_t>(
             reinterpret_cast<const std::uint8_t*>("written"), 7));
       }},
      {"OpenWrite new", [](FileSystem& f, const std::string& a) { f.OpenWrite(a + "/.tuvelu-staging/new/tuvel.exe"); }},
      {"OpenWrite old", [](FileSystem& f, const std::string& a) { f.OpenWrite(a + "/.tuvelu-staging/old/datos.bin"); }},
      {"Remove", [](FileSystem& f, const std::string& a) { f.Remove(a + "/.tuvelu-staging/journal"); }},
      {"Remove new", [](FileSystem& f, const std::string& a) { f.Remove(a + "/.tuvelu-staging/new/tuvel.exe"); }},
      {"Remove old", [](FileSystem& f, const std::string& a) { f.Remove(a + "/.tuvelu-staging/old/tuvel.exe"); }},
      {"Rename in", [](FileSystem& f, const std::string& a) {
         f.Rename(a + "/.tuvelu-staging/new/datos.bin", a + "/datos.bin");
       }},
      {"Rename out", [](FileSystem& f, const std::string& a) {
         f.Rename(a + "/tuvel.exe", a + "/.tuvelu-staging/old/moved.exe");
       }},
      {"Rename within", [](FileSystem& f, const std::string& a) {
         f.Rename(a + "/.tuvelu-staging/old/tuvel.exe", a + "/.tuvelu-staging/new/other");
       }},
      {"RenameDurably in", [](FileSystem& f, const std::string& a) {
         f.RenameDurably(a + "/.tuvelu-staging/old/datos.bin", a + "/datos.bin");
       }},
      {"RenameDurably out", [](FileSystem& f, const std::string& a) {
         f.RenameDurably(a + "/tuvel.exe", a + "/.tuvelu-staging/new/moved.exe");
       }},
      {"MakeDirectory", [](FileSystem& f, const std::string& a) { f.MakeDirectory(a + "/.tuvelu-staging/new/made"); }},
      {"RemoveEmptyDirectory", [](FileSystem& f, const std::string& a) {
         f.RemoveEmptyDirectory(a + "/.tuvelu-staging/new");
       }},
      {"List", [](FileSystem& f, const std::string& a) { f.List(a + "/.tuvelu-staging/new"); }},
      {"RemoveTree below", [](FileSystem& f, const std::string& a) { f.RemoveTree(a + "/.tuvelu-staging/new"); }},
      {"RemoveTree sub", [](FileSystem& f, const std::string& a) { f.RemoveTree(a + "/.tuvelu-staging/sub"); }},
      {"CheckMovable", [](FileSystem& f, const std::string& a) { f.CheckMovable(a + "/.tuvelu-staging/journal"); }},
      {"FlushFile", [](FileSystem& f, const std::string& a) { f.FlushFile(a + "/.tuvelu-staging/new/tuvel.exe"); }},
      {"CopyMode from", [](FileSystem& f, const std::string& a) {
         f.CopyMode(a + "/.tuvelu-staging/old/tuvel.exe", a + "/tuvel.exe");
       }},
      {"CopyMode to", [](FileSystem& f, const std::string& a) {
         f.CopyMode(a + "/tuvel.exe", a + "/.tuvelu-staging/new/tuvel.exe");
       }},
  };
  return operations;
}

TEST_F(ConfinedFilesTest, ALinkAtAnyComponentIsNeverFollowed) {
  // Each row puts a link to the outside folder at one component of the
  // staging area's paths.
  const struct {
    const char* link;
    const char* target;
  } rows[] = {
      {".tuvelu-staging", "outside"},
      {".tuvelu-staging/new", "outside/new"},
      {".tuvelu-staging/old", "outside/old"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.link);
    // The calls of the previous row moved and deleted files, so each row starts from a fresh tree.
    // confined_ stays the same object and has to cope with its folder having been deleted and made
    // again.
    fs::remove_all(Path("app"));
    fs::create_directories(Path("app/.tuvelu-staging/new"));
    fs::create_directories(Path("app/.tuvelu-staging/old"));
    WriteText("app/tuvel.exe", "app program");
    // The real folder has to go first, as a link cannot be created over an existing entry.
    fs::remove_all(App(row.link));
    fs::create_directory_symlink(Path(row.target), App(row.link));
    const auto outside = Snapshot("outside");

    for (const Operation& operation : EveryOperation()) {
      SCOPED_TRACE(operation.name);
      try {
        operation.call(*confined_, app_);
      } catch (const SystemError&) {
        // Refused: what a path through a link must lead to, or missing.
      }
      // ASSERT and not EXPECT: once something outside has changed, the later calls would be blamed
      // for it too.
      ASSERT_EQ(Snapshot("outside"), outside);
      ASSERT_TRUE(NothingFromOutside());
      // A call on the link itself (RemoveTree) may remove it; it comes back.
      if (!fs::is_symlink(App(row.link))) {
        fs::remove_all(App(row.link));
        fs::create_directory_symlink(Path(row.target), App(row.link));
      }
    }
    // Through the link, nothing is there; the link itself is a link.
    for (const char* below : {"journal", "new/tuvel.exe", "old/datos.bin"}) {
      const std::string path = App(".tuvelu-staging/") + below;
      // Searching backwards from position 0 makes this a prefix test. With the link at new only
      // new/tuvel.exe qualifies, with the link at .tuvelu-staging all three paths do. The added
      // slash demands a path below the link, not just a longer name that starts alike.
      if (path.rfind(App(row.link) + "/", 0) == 0) {
        // new/tuvel.exe and the others do exist behind the link, so a lookup that followed it
        // would answer true.
        EXPECT_FALSE(confined_->Attributes(path).exists) << below;
      }
    }
    // The link itself is seen and removed as a link.
    EXPECT_TRUE(confined_->Attributes(App(row.link)).link);
    confined_->RemoveTree(App(row.link));
    EXPECT_FALSE(fs::exists(fs::symlink_status(App(row.link))));
    EXPECT_EQ(Snapshot("outside"), outside);
  }
}

// Another process swaps new/ and old/ for links to the outside folder and
// back, again and again, while the calls run: no call ever acts outside.
TEST_F(ConfinedFilesTest, FoldersSwappedForLinksDuringTheCallsAreNeverFollowed) {
  const auto outside = Snapshot("outside");
  const std::string staging = App(".tuvelu-staging");
  // The child does nothing but swap folders and has no way out of its loop; it runs until the
  // parent kills it after the last call.
  const pid_t swapper = ::fork();
  ASSERT_GE(swapper, 0);
  if (swapper == 0) {
    const std::string out = Path("outside");
    for (unsigned round = 0;; ++round) {
      // Even rounds swap new, odd rounds old, each for the outside folder of the same name.
      const std::string folder = staging + (round % 2 == 0 ? "/new" : "/old");
      const std::string target = out + (round % 2 == 0 ? "/new" : "/old");
      // The folder is moved aside, not deleted, so its content returns after the swap. The move
      // fails while the folder is missing, for instance after a call removed it; the round is then
      // skipped and no link is made.
      if (::rename(folder.c_str(), (folder + ".aside").c_str()) != 0) continue;
      ::symlink(target.c_str(), folder.c_str());
      ::sched_yield();
      ::unlink(folder.c_str());
      ::rename((folder + ".aside").c_str(), folder.c_str());
    }
  }
  const std::vector<Operation>& operations = EveryOperation();
  const std::string names[] = {"tuvel.exe", "datos.bin"};
  int refused = 0;
  for (int round = 0; round < 3000; ++round) {
    const std::string& name = names[round % 2];
    try {
      switch (round % 6) {
        // The first five cases move, write and delete single files in the swapped folders, so that
        // they race with the swaps far more often than the calls taken from the table.
        case 0: confined_->OpenWrite(staging + "/new/" + name)->Close(); break;
        case 1: confined_->Rename(staging + "/new/" + name, App(name)); break;
        case 2: confined_->RenameDurably(App(name), staging + "/old/" + name); break;
        case 3: confined_->Remove(staging + "/old/" + name); break;
        case 4: confined_->RemoveTree(staging + "/new/" + name); break;
        // Reached in rounds 5, 11, 17, 23 and so on, which pick entries 5, 11, 17 and then 0 of
        // the 23 in the table. As 6 and 23 share no factor, the 500 such rounds reach every entry.
        default: operations[round % operations.size()].call(*confined_, app_); break;
      }
    } catch (const SystemError&) {
      ++refused;
    }
  }
  ::kill(swapper, SIGKILL);
  ::waitpid(swapper, nullptr, 0);
  // Compared only after the child has been killed and waited for, so nothing changes while the
  // folders are walked. The child may have died in the middle of a swap; a link it left behind is
  // not followed by Snapshot.
  EXPECT_EQ(Snapshot("outside"), outside);
  EXPECT_TRUE(NothingFromOutside());
  EXPECT_GT(refused, 0);  // the swaps did land while calls ran
}

// Names meet files as on Windows below the confined folder; elsewhere, as
// given.
TEST_F(ConfinedFilesTest, NamesDifferingOnlyByCaseAreOneFile) {
  struct Row {
    const char* on_disk;
    const char* asked;
  };
  // The rows with Ñ and Ú need more than a comparison that folds ASCII letters, since these
  // letters take two bytes each in UTF-8. The last row differs in its folders too, so each
  // component has to be matched, not just the file's name.
  const Row rows[] = {
      {"tuvel.exe", "TUVEL.EXE"},
      {"Ñandú.txt", "ñandú.txt"},
      {"ÑANDÚ.TXT", "ñandú.txt"},
      {".tuvelu-staging/new/Datos.BIN", ".TUVELU-STAGING/NEW/datos.bin"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.asked);
    const std::string disk = App(row.on_disk);
    WriteText(std::string("app/") + row.on_disk, "installed");
    const std::string asked = App(row.asked);

    EXPECT_TRUE(confined_->Attributes(asked).exists);
    // The word installed has nine bytes, so a full buffer shows that the existing file was opened.
    std::vector<std::uint8_t> bytes(9);
    EXPECT_EQ(confined_->OpenRead(asked)->ReadAt(0, bytes), 9u);
    {
      auto out = confined_->OpenWrite(asked);  // replaces the installed file's content, no twin made
      out->Append(std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>("new"), 3));
      out->Close();
    }
    EXPECT_EQ(ReadText(std::string("app/") + row.on_disk), "new");
    // Asked of the disk directly, by the exact spelling: a file under this name would be a second
    // one beside the installed file. This relies on a temporary directory whose file system tells
    // upper and lower case apart.
    EXPECT_FALSE(fs::exists(fs::symlink_status(asked)));
    // Found under its name on disk, for a program started by path; a new
    // file is never made over it.
    EXPECT_EQ(confined_->PathOnDisk(asked), disk);
    EXPECT_EQ(ErrorCode([&] { confined_->CreateNew(asked); }), EEXIST);
    EXPECT_EQ(ReadText(std::string("app/") + row.on_disk), "new");
    // A target whose name is taken but for case: as on Windows, it exists.
    WriteText("app/other", "other");
    EXPECT_EQ(ErrorCode([&] { confined_->Rename(App("other"), asked); }), EEXIST);
    EXPECT_EQ(ErrorCode([&] { confined_->MakeDirectory(asked); }), EEXIST);
    // Renamed and removed under the asked name: the installed file goes.
    confined_->Rename(asked, App("moved"));
    EXPECT_FALSE(fs::exists(disk));
    // Brings the file back under its first name, so that Remove too can be tried through the
    // differing spelling.
    confined_->Rename(App("moved"), disk);
    confined_->Remove(asked);
    EXPECT_FALSE(fs::exists(disk));
    fs::remove(Path("app/other"));
  }
  // A rename that changes only the case of a name.
  WriteText("app/tuvel.exe", "x");
  // Source and target match the same entry here. This must not count as a taken target, unlike the
  // rename of app/other above, which met a different file.
  confined_->Rename(App("tuvel.exe"), App("TUVEL.EXE"));
  EXPECT_EQ(confined_->List(app_).size(), 2u);  // .tuvelu-staging and TUVEL.EXE
  EXPECT_TRUE(fs::exists(App("TUVEL.EXE")));
  fs::remove(App("TUVEL.EXE"));
  // Twins that another program makes or removes right after a change of
  // our own are seen at once.
  confined_->OpenWrite(App("own"))->Close();
  // Written without confined_, straight after a change made through it. If the lookup relied on
  // names remembered from its own change, it would miss this file.
  WriteText("app/Made.Elsewhere", "theirs");
  EXPECT_TRUE(confined_->Attributes(App("made.elsewhere")).exists);
  confined_->OpenWrite(App("own2"))->Close();
  fs::remove(App("Made.Elsewhere"));
  // The twin was deleted behind the file system's back. If its name were still remembered, the new
  // file would be made as Made.Elsewhere and the next check would fail.
  confined_->OpenWrite(App("made.elsewhere"))->Close();
  EXPECT_TRUE(fs::exists(App("made.elsewhere")));
  // Outside the confined folder, names are taken as given.
  EXPECT_FALSE(files_.Attributes(App("tuvel.exe")).exists);
  // A name with no entry comes back as asked, and is made new.
  EXPECT_EQ(confined_->PathOnDisk(App("nuevo.txt")), App("nuevo.txt"));
  confined_->CreateNew(App("nuevo.txt"))->Close();
  EXPECT_TRUE(fs::exists(App("nuevo.txt")));
}

// A file is known again by its identity: the same across a rename (file,
// size, write time), another after a write or for another file; a link is
// refused. Folders flush; a link in a folder's place is refused.
TEST_F(ConfinedFilesTest, IdentityFollowsTheFileAndFoldersFlush) {
  WriteText("app/.tuvelu-staging/new/datos.bin", "datos");
  const std::optional<FileIdentity> staged = confined_->Identity(App(".tuvelu-staging/new/datos.bin"));
  ASSERT_TRUE(staged);
  EXPECT_EQ(staged->size, 5u);
  confined_->Rename(App(".tuvelu-staging/new/datos.bin"), App("datos.bin"));
  const std::optional<FileIdentity> placed = confined_->Identity(App("datos.bin"));
  ASSERT_TRUE(placed);
  // The change time is left out of the comparison, because a rename may itself update it.
  EXPECT_EQ(std::tie(placed->volume, placed->file, placed->size, placed->write_time),
            std::tie(staged->volume, staged->file, staged->size, staged->write_time));
  ::usleep(20000);
  // Opened for reading as well, the stream does not truncate: one byte is overwritten in place,
  // and the file and its size of 5 stay the same. Only the times can reveal this write, and the
  // pause before it lets a coarse file clock move on.
  std::ofstream(App("datos.bin"), std::ios::binary | std::ios::in) << "D";
  const std::optional<FileIdentity> written = confined_->Identity(App("datos.bin"));
  EXPECT_NE(written->write_time, placed->write_time);
  EXPECT_NE(written->change_time, placed->change_time);
  EXPECT_NE(confined_->Identity(App("tuvel.exe"))->file, placed->file);
  fs::create_symlink(App("datos.bin"), App("link"));
  EXPECT_EQ(ErrorCode([&] { confined_->Identity(App("link")); }), ELOOP);

  EXPECT_NO_THROW(confined_->FlushDirectory(app_));
  EXPECT_NO_THROW(confined_->FlushDirectory(App(".tuvelu-staging/new")));
  fs::create_directory_symlink(Path("outside"), App("enlace"));
  // Asks only that the call is refused, not for a particular errno; a call that raised nothing
  // would give 0.
  EXPECT_NE(ErrorCode([&] { confined_->FlushDirectory(App("enlace")); }), 0);
}

TEST_F(ConfinedFilesTest, CopyModeCarriesTheExecuteBitAndNoMore) {
  const mode_t old_mask = ::umask(022);
  WriteText("app/lanzar", "old");
  WriteText("app/staged", "new");
  const struct {
    mode_t from;
    // Pairs of the source's mode and the mode expected on the target. 04755 becomes 0755, so the
    // set-user-ID bit is not carried over; 0700 is not widened for others, and 0444 gains no write
    // bit.
    mode_t expected;
  } rows[] = {{0755, 0755}, {0644, 0644}, {0700, 0700}, {04755, 0755}, {0444, 0444}};
  for (const auto& row : rows) {
    ASSERT_EQ(::chmod(App("lanzar").c_str(), row.from), 0);
    // Starts each row from 0600, which is none of the expected modes, so a call that did nothing
    // cannot pass on the previous row's result.
    ASSERT_EQ(::chmod(App("staged").c_str(), 0600), 0);
    confined_->CopyMode(App("lanzar"), App("staged"));
    struct stat info {};
    ASSERT_EQ(::stat(App("staged").c_str(), &info), 0);
    // The mask 07777 keeps the set-ID and sticky bits in the comparison; with 0777 a copied
    // set-user-ID bit would go unnoticed. The octal switch only affects how a failure prints the
    // source's mode.
    EXPECT_EQ(info.st_mode & 07777, row.expected) << std::oct << row.from;
  }
  fs::create_symlink(App("lanzar"), App("link"));
  // A link is refused on either side: as the source it would lend the mode of a file elsewhere, as
  // the target it would change that file's mode.
  EXPECT_EQ(ErrorCode([&] { confined_->CopyMode(App("link"), App("staged")); }), ELOOP);
  EXPECT_EQ(ErrorCode([&] { confined_->CopyMode(App("lanzar"), App("link")); }), ELOOP);
  ::umask(old_mask);
}

}  // namespace
}  // namespace tuvelu::posix
