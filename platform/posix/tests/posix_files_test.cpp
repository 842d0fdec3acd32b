#include "platform/posix/posix_files.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <numeric>

namespace tuvelu::posix {
namespace {

namespace fs = std::filesystem;

class PosixFilesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string pattern = (fs::temp_directory_path() / "tuvelu-files-XXXXXX").string();
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    root_ = pattern;
  }
  void TearDown() override {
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

TEST_F(PosixFilesTest, AttributesByKindOfEntry) {
  WriteText("plain", "x");
  WriteText(".dotted", "x");
  WriteText("locked", "x");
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
  fs::create_directory_symlink(Path("elsewhere"), Path("app/.tuvelu-staging"));
  fs::create_symlink(Path("elsewhere/letter.txt"), Path("app/update.zip"));
  fs::create_symlink(Path("elsewhere/letter.txt"), Path("app/ver.info"));
  fs::create_directory(Path("app/stale"));
  fs::create_directory(Path("app/stale/sub"));
  WriteText("app/stale/sub/x", "x");
  fs::permissions(Path("app/stale/sub/x"), fs::perms::owner_read);
  fs::create_directory_symlink(Path("elsewhere"), Path("app/stale/sub/into"));
  fs::create_symlink(Path("elsewhere/letter.txt"), Path("app/stale/file link"));

  EXPECT_EQ(ErrorCode([&] { files_.OpenWrite(Path("app/update.zip")); }), ELOOP);
  EXPECT_EQ(ErrorCode([&] { files_.OpenRead(Path("app/ver.info")); }), ELOOP);
  files_.RemoveTree(Path("app/.tuvelu-staging"));
  files_.Remove(Path("app/update.zip"));
  files_.Rename(Path("app/ver.info"), Path("app/moved"));
  EXPECT_TRUE(fs::is_symlink(Path("app/moved")));
  files_.RemoveTree(Path("app/stale"));
  files_.RemoveTree(Path("app/missing"));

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
      for (std::size_t i = 0; i < size; ++i) piece[i] = static_cast<std::uint8_t>((expected.size() + i) * 31 % 251);
      out->Append(piece);
      expected.insert(expected.end(), piece.begin(), piece.end());
    }
    out->Close();
  }
  auto in = files_.OpenRead(Path("update.zip"));
  ASSERT_EQ(in->Size(), expected.size());

  std::vector<std::uint8_t> whole(expected.size() + 100);
  EXPECT_EQ(in->ReadAt(0, whole), expected.size());  // fewer only at the end
  whole.resize(expected.size());
  EXPECT_EQ(whole, expected);

  std::vector<std::uint8_t> middle(1000);
  ASSERT_EQ(in->ReadAt(524288 - 10, middle), middle.size());
  EXPECT_TRUE(std::equal(middle.begin(), middle.end(), expected.begin() + 524288 - 10));
  EXPECT_EQ(in->ReadAt(expected.size() + 5, middle), 0u);
}

TEST_F(PosixFilesTest, OpenWriteTruncatesAndDestructorFlushes) {
  WriteText("ver.info", "a much longer old content");
  {
    auto out = files_.OpenWrite(Path("ver.info"));
    const std::uint8_t bytes[] = {'2', '.', '0'};
    out->Append(bytes);
  }  // closed without Close()
  EXPECT_EQ(ReadText("ver.info"), "2.0");
}

TEST_F(PosixFilesTest, NewFilesNamedLikeProgramsAreExecutable) {
  const mode_t old_mask = ::umask(022);
  const struct {
    const char* name;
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
  auto out = files_.OpenWrite("/dev/full");
  std::vector<std::uint8_t> piece(4096, 1);
  out->Append(piece);  // still buffered
  EXPECT_EQ(ErrorCode([&] { out->Close(); }), ENOSPC);
  EXPECT_EQ(ErrorCode([&] { out->Append(piece); }), EBADF);
}

TEST_F(PosixFilesTest, RenameNeverReplacesATarget) {
  WriteText("staged", "new");
  WriteText("tuvel.exe", "old");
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
  EXPECT_EQ(ErrorCode([&] { files_.MakeDirectory(Path("stage")); }), EEXIST);
  WriteText("stage/a", "1");
  WriteText("stage/.b", "2");
  fs::create_directory(Path("stage/c"));

  std::vector<std::string> names = files_.List(Path("stage"));
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{".b", "a", "c"}));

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
    EXPECT_NE(std::string(error.what()).find("No such file or directory"), std::string::npos);
  }
  EXPECT_EQ(ErrorCode([&] { files_.Remove(Path("missing")); }), ENOENT);
  EXPECT_EQ(ErrorCode([&] { files_.List(Path("missing")); }), ENOENT);
  EXPECT_EQ(ErrorCode([&] { files_.RemoveEmptyDirectory(Path("missing")); }), ENOENT);
  EXPECT_EQ(ErrorCode([&] { files_.Rename(Path("missing"), Path("other")); }), ENOENT);
}

}  // namespace
}  // namespace tuvelu::posix
