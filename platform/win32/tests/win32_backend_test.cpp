// Tests of the Windows backend as a real Windows program (run under wine64
// here): files in a temporary directory, the instance mutex, process starts,
// the window and the busy pointer, and CNG's SHA-256 and ECDSA P-256 against
// known answers made with openssl. Prints one line per failed check and ends
// with status 0 only when every check passed.
//
// Started with "-actualizacionCompletada" it is instead the child of the
// process-start test: it writes its own command line beside itself and ends.

#include <algorithm>
#include <cstdio>
#include <functional>
#include <string>
#include <vector>

#include "platform/key_encoding.h"
#include "platform/win32/handles.h"
#include "platform/win32/runtime_library.h"
#include "platform/win32/text.h"
#include "platform/win32/win32_crypto.h"
#include "platform/win32/win32_error.h"
#include "platform/win32/win32_files.h"
#include "platform/win32/win32_processes.h"
#include "platform/win32/win32_system.h"
#include "platform/win32/win32_ui.h"
#include "platform/win32/win32_window.h"
#include "platform/win32/windows_api.h"
#include "tests/vectors/signature_vectors.h"

namespace {

using namespace tuvelu;
using namespace tuvelu::win32;

// Running totals that Check updates and wmain reads for the summary and the exit status. A failed
// check is counted and printed but does not stop the test, so code after it must cope with the
// failed state itself, as the early returns in TestWindow do.
int failures = 0;
int checks = 0;

void Check(bool ok, const std::string& what, int line) {
  ++checks;
  if (!ok) {
    ++failures;
    std::printf("FAIL line %d: %s\n", line, what.c_str());
  }
}
// Macros rather than functions, so that the text of the condition and the line of the call end up
// in the report. A comma inside braces would split the argument, so such a condition needs
// parentheses of its own.
#define CHECK(condition) Check((condition), #condition, __LINE__)
#define CHECK_CASE(condition, name) Check((condition), std::string(name) + ": " #condition, __LINE__)

// The error code a call raises, 0 when it raises none.
long CodeOf(const std::function<void()>& call) {
  // Only SystemError becomes a code. Another kind of exception passes through here and through
  // wmain too, which catches the same type alone.
  try {
    call();
  } catch (const SystemError& error) {
    return error.code();
  }
  return 0;
}

// Repeatable test bytes: equal size and seed give equal content, so a test can rebuild what it
// wrote. The state wraps modulo 2^32, and its top byte is used because the low bits of such a
// generator repeat quickly. With seed 0 the state starts at 1, becomes 1015568748, and the first
// byte is 60.
std::vector<std::uint8_t> Pattern(std::size_t size, unsigned seed) {
  std::vector<std::uint8_t> bytes(size);
  std::uint32_t state = seed * 2654435761u + 1;
  for (auto& byte : bytes) {
    state = state * 1664525u + 1013904223u;
    byte = static_cast<std::uint8_t>(state >> 24);
  }
  return bytes;
}

// Reads at explicit offsets in pieces of at most 65536 bytes and moves on by what each read
// returned, so short reads are fine. A file of 150000 bytes takes full reads at 0 and 65536, then
// 18928 bytes at 131072.
std::vector<std::uint8_t> ReadWhole(Win32FileSystem& files, const std::string& path) {
  auto file = files.OpenRead(path);
  std::vector<std::uint8_t> content(static_cast<std::size_t>(file->Size()));
  std::size_t offset = 0;
  while (offset < content.size()) {
    const std::size_t piece = std::min<std::size_t>(65536, content.size() - offset);
    const std::size_t read = file->ReadAt(offset, std::span(content).subspan(offset, piece));
    if (read == 0) break;
    offset += read;
  }
  // When a read returns 0 before the announced size, the unread rest is cut off. The result is
  // then too short and fails the comparison, instead of passing with zeros left over from the
  // allocation.
  content.resize(offset);
  return content;
}

// Replaces whatever the file held with the text. The explicit Close raises its errors here and
// finishes the file before the caller changes its attributes, renames it or reads it back.
void WriteFileBytes(Win32FileSystem& files, const std::string& path, std::string_view text) {
  auto file = files.OpenWrite(path);
  file->Append(std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
  file->Close();
}

// A new, empty directory under the temporary directory.
std::string FreshDirectory() {
  // GetTempPathW can need MAX_PATH + 1 characters including the terminator. Its result ends in a
  // backslash, so the directory name is appended without a separator.
  wchar_t temp[MAX_PATH + 1];
  const DWORD length = GetTempPathW(MAX_PATH + 1, temp);
  const std::string base = Narrow(std::wstring_view(temp, length)) + "tuvelu-backend-";
  // The tick count makes a clash with an earlier run unlikely, and a taken name moves on to the
  // next number. Creating the directory is itself the test for a free name, so two runs at the
  // same moment cannot end up sharing one.
  for (unsigned attempt = GetTickCount();; ++attempt) {
    const std::string path = base + std::to_string(attempt);
    if (CreateDirectoryW(Widen(path).c_str(), nullptr)) return path;
    if (GetLastError() != ERROR_ALREADY_EXISTS) throw LastError("CreateDirectoryW");
  }
}

void TestAttributes(Win32FileSystem& files, const std::string& dir) {
  // The files are made plain and then marked through the Win32 API directly, so the expected
  // attributes do not depend on the backend's own way of setting them.
  WriteFileBytes(files, dir + "\\plain.txt", "x");
  WriteFileBytes(files, dir + "\\hidden.txt", "x");
  WriteFileBytes(files, dir + "\\system.txt", "x");
  WriteFileBytes(files, dir + "\\readonly.txt", "x");
  files.MakeDirectory(dir + "\\folder");
  SetFileAttributesW(Widen(dir + "\\hidden.txt").c_str(), FILE_ATTRIBUTE_HIDDEN);
  SetFileAttributesW(Widen(dir + "\\system.txt").c_str(), FILE_ATTRIBUTE_SYSTEM);
  SetFileAttributesW(Widen(dir + "\\readonly.txt").c_str(), FILE_ATTRIBUTE_READONLY);

  struct Case {
    const char* name;
    FileAttributes expected;
  };
  // The braces fill exists, directory, hidden, system and read_only in that order. A missing name,
  // even below a missing folder, must come back as all false; an exception would leave this
  // function and end the whole run.
  const Case cases[] = {
      {"missing.txt", {}},
      {"no-folder\\missing.txt", {}},
      {"plain.txt", {true, false, false, false, false}},
      {"folder", {true, true, false, false, false}},
      {"hidden.txt", {true, false, true, false, false}},
      {"system.txt", {true, false, false, true, false}},
      {"readonly.txt", {true, false, false, false, true}},
  };
  for (const Case& c : cases) {
    const FileAttributes got = files.Attributes(dir + "\\" + c.name);
    CHECK_CASE(got.exists == c.expected.exists && got.directory == c.expected.directory &&
                   got.hidden == c.expected.hidden && got.system == c.expected.system &&
                   got.read_only == c.expected.read_only,
               c.name);
  }
}

void TestWriteAndRead(Win32FileSystem& files, const std::string& dir) {
  // Has to follow the writer's real buffer size: with another value the cases below still pass,
  // but no longer meet the edges they are named after.
  constexpr std::size_t kBuffer = 1024 * 1024;  // the writer's buffer size
  struct Case {
    const char* name;
    std::vector<std::size_t> pieces;
  };
  // The piece sizes are chosen around the buffer's end at 1048576. 3000 pieces of 1000 bytes pass
  // two multiples of it and leave 902848 bytes for Close. In the crossing case the first piece
  // ends at 716800, so the second passes the edge after 331776 of its own bytes.
  const Case cases[] = {
      {"nothing", {}},
      {"many small pieces", std::vector<std::size_t>(3000, 1000)},
      {"exactly the buffer", {kBuffer}},
      {"pieces crossing the buffer end", {700 * 1024, 700 * 1024, 1}},
      {"small then larger than the buffer", {10, 3 * kBuffer + 7, 5}},
  };
  unsigned seed = 1;
  for (const Case& c : cases) {
    // Every case writes to the same path, so each also shows that opening truncates: the 1 MiB
    // case follows one of 3000000 bytes, and a leftover tail would make the file too long.
    const std::string path = dir + "\\data.bin";
    std::vector<std::uint8_t> expected;
    auto file = files.OpenWrite(path);
    for (std::size_t size : c.pieces) {
      // Each piece gets a seed of its own, so pieces that are swapped, repeated or dropped change
      // the content and not just its length.
      const auto piece = Pattern(size, seed++);
      file->Append(piece);
      expected.insert(expected.end(), piece.begin(), piece.end());
    }
    file->Close();
    CHECK_CASE(ReadWhole(files, path) == expected, c.name);
  }

  // Reads at and across the end of the file.
  const std::string path = dir + "\\ten.bin";
  WriteFileBytes(files, path, "0123456789");
  auto reader = files.OpenRead(path);
  std::uint8_t buffer[8] = {};
  CHECK(reader->Size() == 10);
  // An 8-byte buffer at offset 6 of a 10-byte file gets the 4 bytes that remain, "6789". The read
  // reports how many it delivered and does not fail for want of the other 4.
  CHECK(reader->ReadAt(6, buffer) == 4 && buffer[0] == '6' && buffer[3] == '9');
  // At the end, and far past it, a read delivers 0 bytes and raises nothing. ReadWhole relies on
  // this to stop.
  CHECK(reader->ReadAt(10, buffer) == 0);
  CHECK(reader->ReadAt(1000, buffer) == 0);
  // Lets go of the read handle before the same path is opened for writing, where it could cause a
  // sharing conflict.
  reader.reset();

  // Opening for writing truncates; data appended but not closed still reaches
  // the file when the writer goes.
  WriteFileBytes(files, path, "ab");
  CHECK(ReadWhole(files, path) == std::vector<std::uint8_t>({'a', 'b'}));
  {
    auto unclosed = files.OpenWrite(path);
    const std::uint8_t byte = 'z';
    unclosed->Append(std::span(&byte, 1));
  }
  CHECK(ReadWhole(files, path) == std::vector<std::uint8_t>({'z'}));
}

// A download kept across runs: ranges written where they belong, in any
// order, past the end of what the file holds, into a file hidden as
// bookkeeping; reopened by a later run, which keeps what it holds and fills
// a gap; then renamed into place and read as any other.
void TestPositionedWrites(Win32FileSystem& files, const std::string& dir) {
  const std::string kept = dir + "\\.kept-download";
  const std::string placed = dir + "\\kept.zip";
  // The odd 5 here and the 3 in middle_at keep the ranges off block and buffer boundaries. The
  // file has 3145733 bytes: the middle covers 1048579 up to 2097155, and the tail starts at
  // 3075733.
  constexpr std::size_t kSize = 3 * 1024 * 1024 + 5;
  const auto tail = Pattern(70000, 41);
  const auto middle = Pattern(1024 * 1024, 42);
  const auto first = Pattern(10, 43);
  const std::size_t middle_at = 1024 * 1024 + 3;
  // A model of the file in memory, zero wherever nothing has been written yet. Each later write to
  // the file is copied into it too, so a whole-file comparison also catches bytes that landed
  // outside their range.
  std::vector<std::uint8_t> expected(kSize, 0);
  std::copy(tail.begin(), tail.end(), expected.end() - static_cast<std::ptrdiff_t>(tail.size()));
  std::copy(middle.begin(), middle.end(), expected.begin() + static_cast<std::ptrdiff_t>(middle_at));
  {
    auto file = files.OpenToContinue(kept);  // made, as nothing has the name
    // Hidden while the writer still has it open, so marking the file must work beside the open
    // handle and must not disturb the writes that follow.
    files.Hide(kept);
    file->WriteAt(kSize - tail.size(), tail);  // the end first, far past the file's end
    file->WriteAt(middle_at, middle);
    file->Close();
  }
  CHECK(files.Attributes(kept).hidden);
  CHECK(ReadWhole(files, kept) == expected);  // the gaps read as zeros
  {
    // Sparse, so that the gaps take no room and the end's write no zero
    // filling, where the volume allows it.
    DWORD volume_flags = 0;
    // The first three characters are taken as the volume root, as in "C:\", which holds for a
    // temporary directory on a drive letter.
    const std::wstring root = Widen(dir.substr(0, 3));
    const bool sparse_volume =
        GetVolumeInformationW(root.c_str(), nullptr, 0, nullptr, nullptr, &volume_flags, nullptr, 0) &&
        (volume_flags & FILE_SUPPORTS_SPARSE_FILES) != 0;
    const DWORD attributes = GetFileAttributesW(Widen(kept).c_str());
    // Printed on every run, because the sparse check below is left out on a volume without support
    // and the output should show which of the two happened.
    std::printf("note: sparse files on %s: %s; the kept download's attributes %#lx\n", dir.substr(0, 3).c_str(),
                sparse_volume ? "yes" : "no", static_cast<unsigned long>(attributes));
    if (sparse_volume) CHECK((attributes & FILE_ATTRIBUTE_SPARSE_FILE) != 0);
  }
  {
    auto file = files.OpenToContinue(kept);  // a later run, the file hidden
    // Reopening must keep the ranges from the first run. Windows refuses to create over a hidden
    // file when the call does not name that attribute, and truncating would lose the data, so the
    // comparison after this block rules out both ways of opening.
    file->WriteAt(0, first);
    file->Close();
  }
  std::copy(first.begin(), first.end(), expected.begin());
  CHECK(files.Attributes(kept).hidden);
  CHECK(ReadWhole(files, kept) == expected);
  files.RenameDurably(kept, placed);
  // Both halves matter: a copy would leave the old name behind, and a later run would take it for
  // an unfinished download.
  CHECK(files.Attributes(placed).exists && !files.Attributes(kept).exists);
  CHECK(ReadWhole(files, placed) == expected);
  files.Remove(placed);  // hidden is no bar to removing it
  CHECK(!files.Attributes(placed).exists);

  // A write to a closed file is refused, not lost.
  auto closed = files.OpenToContinue(kept);
  closed->Close();
  CHECK(CodeOf([&] { closed->WriteAt(0, first); }) == ERROR_INVALID_HANDLE);
  // The rename had freed this name, so OpenToContinue made a new file for the check above, and it
  // has to go again.
  files.Remove(kept);
}

void TestFileErrors(Win32FileSystem& files, const std::string& dir) {
  WriteFileBytes(files, dir + "\\from.txt", "from");
  WriteFileBytes(files, dir + "\\to.txt", "to");
  WriteFileBytes(files, dir + "\\locked.txt", "x");
  SetFileAttributesW(Widen(dir + "\\locked.txt").c_str(), FILE_ATTRIBUTE_READONLY);
  files.MakeDirectory(dir + "\\full");
  WriteFileBytes(files, dir + "\\full\\inside.txt", "x");

  // Each call is expected to fail and to leave the files as they were, so no row depends on the
  // one before. The lambdas capture by reference and run inside this function, while files and dir
  // still exist.
  struct Case {
    const char* name;
    std::function<void()> call;
    long code;
  };
  const Case cases[] = {
      {"remove a missing file", [&] { files.Remove(dir + "\\missing.txt"); }, ERROR_FILE_NOT_FOUND},
      {"remove a read-only file", [&] { files.Remove(dir + "\\locked.txt"); }, ERROR_ACCESS_DENIED},
      {"rename onto an existing file", [&] { files.Rename(dir + "\\from.txt", dir + "\\to.txt"); },
       ERROR_ALREADY_EXISTS},
      {"open a missing file", [&] { files.OpenRead(dir + "\\missing.txt"); }, ERROR_FILE_NOT_FOUND},
      {"make an existing directory", [&] { files.MakeDirectory(dir + "\\full"); }, ERROR_ALREADY_EXISTS},
      {"remove a non-empty directory", [&] { files.RemoveEmptyDirectory(dir + "\\full"); }, ERROR_DIR_NOT_EMPTY},
  };
  for (const Case& c : cases) CHECK_CASE(CodeOf(c.call) == c.code, c.name);
  // The refused rename must not have touched its target: with replacement allowed this file would
  // now read "from". The read-only file must likewise have survived its refused removal.
  CHECK(ReadWhole(files, dir + "\\to.txt") == std::vector<std::uint8_t>({'t', 'o'}));
  CHECK(files.Attributes(dir + "\\locked.txt").exists);

  // The same operations succeed once the obstacle is gone: a free target name for the rename, and
  // an emptied folder for the removal. This shows that the codes above came from the obstacle and
  // not from a broken path.
  files.Rename(dir + "\\from.txt", dir + "\\moved.txt");
  CHECK(!files.Attributes(dir + "\\from.txt").exists && files.Attributes(dir + "\\moved.txt").exists);
  files.Remove(dir + "\\full\\inside.txt");
  files.RemoveEmptyDirectory(dir + "\\full");
  CHECK(!files.Attributes(dir + "\\full").exists);
}

// Removing a whole staging area: nested folders and read-only files go; a
// missing one is no error.
void TestRemoveTree(Win32FileSystem& files, const std::string& dir) {
  const std::string tree = dir + "\\tree";
  files.MakeDirectory(tree);
  files.MakeDirectory(tree + "\\sub");
  files.MakeDirectory(tree + "\\sub\\deeper");
  WriteFileBytes(files, tree + "\\a.txt", "a");
  WriteFileBytes(files, tree + "\\sub\\deeper\\b.txt", "b");
  // A plain Remove of a read-only file fails with ERROR_ACCESS_DENIED, as TestFileErrors shows, so
  // the tree removal has to deal with the attribute itself, here two folders down.
  SetFileAttributesW(Widen(tree + "\\sub\\deeper\\b.txt").c_str(),
                     FILE_ATTRIBUTE_READONLY | FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_SYSTEM);
  files.RemoveTree(tree);
  CHECK(!files.Attributes(tree).exists);
  // The tree is already gone, so this second call must succeed quietly; a cleanup can then be
  // repeated after an interruption.
  CHECK(CodeOf([&] { files.RemoveTree(tree); }) == 0);
  WriteFileBytes(files, dir + "\\single.txt", "x");
  SetFileAttributesW(Widen(dir + "\\single.txt").c_str(), FILE_ATTRIBUTE_READONLY);
  // The path may name a single file instead of a folder, and its read-only mark is no obstacle
  // here either.
  files.RemoveTree(dir + "\\single.txt");
  CHECK(!files.Attributes(dir + "\\single.txt").exists);
}

// A file held open by a program that does not share its deletion cannot be
// renamed, and the check says so before anything moves; a read-only, hidden
// or system file, or one held with deletion shared, can.
void TestCheckMovable(Win32FileSystem& files, const std::string& dir) {
  const std::string held = dir + "\\held.txt";
  const std::string shared = dir + "\\shared.txt";
  const std::string marked = dir + "\\marked.txt";
  WriteFileBytes(files, held, "x");
  WriteFileBytes(files, shared, "x");
  WriteFileBytes(files, marked, "x");
  SetFileAttributesW(Widen(marked).c_str(),
                     FILE_ATTRIBUTE_READONLY | FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_SYSTEM);
  FileHandle holding(CreateFileW(Widen(held).c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr,
                                 OPEN_EXISTING, 0, nullptr));
  FileHandle sharing(CreateFileW(Widen(shared).c_str(), GENERIC_READ,
                                 FILE_SHARE_READ | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING, 0, nullptr));
  // If either handle had failed to open, nothing would hold the files and the results below would
  // say nothing about sharing.
  CHECK(holding && sharing);
  CHECK(CodeOf([&] { files.CheckMovable(held); }) == ERROR_SHARING_VIOLATION);
  // The real rename fails with the code that CheckMovable predicted. The two must agree, since the
  // check is worth something only if it foresees what the move would do. Renaming needs delete
  // access, which each open handle on the file has to share.
  CHECK(CodeOf([&] { files.Rename(held, held + ".old"); }) == ERROR_SHARING_VIOLATION);
  CHECK(CodeOf([&] { files.CheckMovable(shared); }) == 0);
  CHECK(CodeOf([&] { files.CheckMovable(marked); }) == 0);
  CHECK(CodeOf([&] { files.Rename(marked, marked + ".old"); }) == 0);
  CHECK(CodeOf([&] { files.CheckMovable(dir + "\\missing.txt"); }) == ERROR_FILE_NOT_FOUND);
  // The marks travel with the file to its new name. The link flag must stay clear for an ordinary
  // file, whatever other attributes it has.
  const FileAttributes attributes = files.Attributes(marked + ".old");
  CHECK(attributes.hidden && attributes.system && attributes.read_only && !attributes.link);
}

void TestList(Win32FileSystem& files, const std::string& dir) {
  files.MakeDirectory(dir + "\\list");
  // An empty folder gives an empty list, so the "." and ".." entries that Windows enumerates must
  // be left out.
  CHECK(files.List(dir + "\\list").empty());
  const std::string accented = "versi\xC3\xB3n a\xC3\xB1o.txt";  // "versión año.txt"
  WriteFileBytes(files, dir + "\\list\\" + accented, "x");
  files.MakeDirectory(dir + "\\list\\sub");
  // The trailing backslash is deliberate: a path with one has to list the same folder. The names
  // are sorted before comparing because the order of enumeration belongs to the file system.
  auto names = files.List(dir + "\\list\\");
  std::sort(names.begin(), names.end());
  CHECK(names == std::vector<std::string>({"sub", accented}));
  CHECK(files.Attributes(dir + "\\list\\" + accented).exists);
}

// Paths past MAX_PATH: an application directory deep enough that its
// staging paths pass 260 characters, reached in the long form.
void TestLongPaths(const std::string& dir) {
  std::string app = dir;
  Win32FileSystem unconfined;
  // Adds levels until the path reaches 240 bytes. Size counts UTF-8 bytes, so a level adds 37
  // bytes but 35 characters, as its two accented letters take two bytes each. The staging part
  // adds 16, "\new\" 5 and the name 64, which puts the staged path at 325 bytes or more.
  for (int level = 0; app.size() < 240; ++level) {
    app += "\\carpeta n\xC3\xBAmero " + std::to_string(level) + " de una aplicaci\xC3\xB3n";
    unconfined.MakeDirectory(app);
  }
  Win32FileSystem files(app);
  const std::string staging = app + "\\.tuvelu-staging";
  const std::string name = std::string(60, 'n') + ".dll";
  const std::string staged = staging + "\\new\\" + name;
  CHECK(staged.size() > 300);
  files.MakeDirectory(staging);
  files.MakeDirectory(staging + "\\new");
  files.MakeDirectory(staging + "\\old");
  files.Hide(staging);
  WriteFileBytes(files, staged, "long");
  files.FlushFile(staged);
  CHECK(files.Attributes(staged).exists);
  // The listing has to return the bare name, with no trace of the long form used to reach the
  // folder.
  CHECK(files.List(staging + "\\new") == std::vector<std::string>{name});
  // The sequence of replacing one file: the current one moves aside into "old", then the staged
  // one takes its name. Reading "long" afterwards proves that the second rename put the new
  // content in place. Both the old and the new path are near or past the limit.
  WriteFileBytes(files, app + "\\" + name, "old");
  files.RenameDurably(app + "\\" + name, staging + "\\old\\" + name);
  files.RenameDurably(staged, app + "\\" + name);
  const std::vector<std::uint8_t> placed = ReadWhole(files, app + "\\" + name);
  CHECK(std::string(placed.begin(), placed.end()) == "long");
  CHECK(CodeOf([&] { files.CheckMovable(app + "\\" + name); }) == 0);
  files.Remove(app + "\\" + name);
  CHECK(!files.Attributes(app + "\\" + name).exists);
  files.RemoveTree(staging);
  CHECK(!files.Attributes(staging).exists);
  CHECK(LongPath(L"C:\\a\\b") == L"\\\\?\\C:\\a\\b");
  CHECK(LongPath(L"C:/a/./b/../c") == L"\\\\?\\C:\\a\\c");
  // A network path does not keep its two leading backslashes; they give way to "UNC\" after the
  // prefix.
  CHECK(LongPath(L"\\\\server\\share\\a") == L"\\\\?\\UNC\\server\\share\\a");
  // A path that already has the prefix must not get a second one, so converting twice is harmless.
  // A relative path stays as it is, because the prefix is valid on full paths alone.
  CHECK(LongPath(L"\\\\?\\C:\\a") == L"\\\\?\\C:\\a");
  CHECK(LongPath(L"relative\\a") == L"relative\\a");
  // Level 0 is the outermost folder, so removing it takes the deeper levels along.
  unconfined.RemoveTree(dir + "\\carpeta n\xC3\xBAmero 0 de una aplicaci\xC3\xB3n");
}

// Links at each component of the staging area's paths, made beside this
// program by its runner as Unix symbolic links (which Wine shows as folders
// with the reparse-point attribute): "link fixture\appN" holds one each,
// pointing into "link fixture\outside".
void TestLinksOnTheWay(const std::string& program_directory) {
  const std::string fixture = program_directory + "\\link fixture";
  Win32FileSystem unconfined;
  if (!unconfined.Attributes(fixture).exists) {
    std::printf("skipped: no link fixture beside the program\n");
    return;
  }
  const std::string outside = fixture + "\\outside";
  const char* outside_files[] = {"journal", "tuvel.exe", "new\\tuvel.exe", "new\\datos.bin", "old\\tuvel.exe"};
  // True while the link targets are untouched: each file holds "outside " and its own relative
  // name, as in "outside new\tuvel.exe". The two counts catch files added beside them, such as
  // "made" or "moved.exe". A file that is gone raises in ReadWhole, which ends the whole run
  // instead of returning false.
  const auto outside_intact = [&] {
    for (const char* file : outside_files) {
      const std::vector<std::uint8_t> bytes = ReadWhole(unconfined, outside + "\\" + file);
      if (std::string(bytes.begin(), bytes.end()) != std::string("outside ") + file) return false;
    }
    return unconfined.List(outside + "\\new").size() == 2 && unconfined.List(outside + "\\old").size() == 1;
  };
  // Checked before the first call, so that a fixture spoiled earlier is not blamed on the calls
  // below.
  CHECK(outside_intact());
  // One row for each place of the link: the staging folder itself, its "new" and its "old". The
  // other folders on the way are ordinary ones, so in the last two rows some calls may properly
  // succeed.
  const struct {
    const char* app;
    const char* link;
  } rows[] = {{"app1", ".tuvelu-staging"}, {"app2", ".tuvelu-staging\\new"}, {"app3", ".tuvelu-staging\\old"}};
  for (const auto& row : rows) {
    const std::string app = fixture + "\\" + row.app;
    const std::string staging = app + "\\.tuvelu-staging";
    Win32FileSystem files(app);
    // The calls run in this order and their effects remain, so a later call in app2 or app3 may
    // find its file already moved or removed. That is why success is not judged there, just the
    // state of the outside folder.
    const std::vector<std::pair<const char*, std::function<void()>>> calls = {
        {"OpenRead", [&] { files.OpenRead(staging + "\\journal"); }},
        {"OpenRead new", [&] { files.OpenRead(staging + "\\new\\tuvel.exe"); }},
        {"OpenWrite", [&] { WriteFileBytes(files, staging + "\\journal", "written"); }},
        {"OpenWrite new", [&] { WriteFileBytes(files, staging + "\\new\\tuvel.exe", "written"); }},
        {"OpenWrite old", [&] { WriteFileBytes(files, staging + "\\old\\tuvel.exe", "written"); }},
        {"Remove", [&] { files.Remove(staging + "\\journal"); }},
        {"Remove new", [&] { files.Remove(staging + "\\new\\datos.bin"); }},
        {"Rename in", [&] { files.Rename(staging + "\\new\\datos.bin", app + "\\datos.bin"); }},
        {"Rename out", [&] { files.Rename(app + "\\tuvel.exe", staging + "\\old\\moved.exe"); }},
        {"RenameDurably in", [&] { files.RenameDurably(staging + "\\old\\tuvel.exe", app + "\\moved.exe"); }},
        {"MakeDirectory", [&] { files.MakeDirectory(staging + "\\new\\made"); }},
        {"List", [&] { files.List(staging + "\\new"); }},
        {"RemoveTree below", [&] { files.RemoveTree(staging + "\\new\\tuvel.exe"); }},
        {"FlushFile", [&] { files.FlushFile(staging + "\\new\\tuvel.exe"); }},
        {"Hide", [&] { files.Hide(staging + "\\new\\tuvel.exe"); }},
    };
    for (const auto& [name, call] : calls) {
      const long code = CodeOf(call);
      const std::string label = std::string(row.app) + " " + name + " (" + std::to_string(code) + ")";
      // Checked after each call and not once at the end, so that the label names the call that did
      // the damage. The label also carries the code the call raised, 0 for none.
      CHECK_CASE(outside_intact(), label);
      // With the whole staging folder a link, every call is refused.
      CHECK_CASE(code != 0 || std::string(row.app) != "app1", label);
    }
    // Reads as: if this is app1, the journal must not be visible. For the other rows the condition
    // is true whatever the journal's state, since their staging folder is real.
    CHECK_CASE(!files.Attributes(staging + "\\journal").exists || std::string(row.app) != "app1", row.app);
    // The target does hold a tuvel.exe in all three rows, so a lookup that followed the link would
    // find it. Asking about the link itself, in the next check, has to answer and report it as a
    // link.
    CHECK_CASE(!files.Attributes(app + "\\" + row.link + "\\tuvel.exe").exists, row.app);
    CHECK_CASE(files.Attributes(app + "\\" + row.link).link, row.app);
    // The link itself goes, as a link. Wine 8.0 cannot remove a Unix link
    // through the Win32 API: there it stays, and so does what it leads to.
    const long removed = CodeOf([&] { files.RemoveTree(app + "\\" + row.link); });
    CHECK_CASE(removed == 0 ? !files.Attributes(app + "\\" + row.link).exists
                            : files.Attributes(app + "\\" + row.link).link,
               std::string(row.app) + " removed: " + std::to_string(removed));
    // Needed after either outcome: a removal that went through the link would have emptied the
    // outside folder, even if the link itself then disappeared as expected.
    CHECK_CASE(outside_intact(), row.app);
  }
}

// A folder on the way is held while a call acts: another program cannot
// rename it away meanwhile (the handles share no deletion).
void TestHeldFoldersCannotBeRenamed(const std::string& dir) {
  const std::string app = dir + "\\held";
  Win32FileSystem unconfined;
  unconfined.MakeDirectory(app);
  unconfined.MakeDirectory(app + "\\.tuvelu-staging");
  unconfined.MakeDirectory(app + "\\.tuvelu-staging\\new");
  Win32FileSystem files(app);
  // A writable file keeps no folder held; a folder open as the backend
  // holds one refuses a rename.
  FileHandle holding(CreateFileW(LongPath(Widen(app + "\\.tuvelu-staging")).c_str(),
                                 FILE_LIST_DIRECTORY | FILE_READ_ATTRIBUTES | SYNCHRONIZE,
                                 FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING,
                                 FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr));
  // Without a valid handle, the refused move below could have another cause and would prove
  // nothing.
  CHECK(static_cast<bool>(holding));
  CHECK(!MoveFileExW(Widen(app + "\\.tuvelu-staging").c_str(), Widen(app + "\\aside").c_str(), 0));
  // ... while the backend's own calls inside it go on.
  WriteFileBytes(files, app + "\\.tuvelu-staging\\new\\x.dll", "x");
  // The missing delete sharing protects the folder's own name, not its contents, so files may
  // still be written in it and moved out of it.
  files.Rename(app + "\\.tuvelu-staging\\new\\x.dll", app + "\\x.dll");
  CHECK(files.Attributes(app + "\\x.dll").exists);
  // The tree cannot be removed while this handle refuses deletion of the staging folder, so it is
  // released first.
  holding.Reset();
  unconfined.RemoveTree(app);
}

void TestSystem(Win32SystemServices& system) {
  // The ANSI code page of this prefix; the bytes are Windows-1252 text.
  if (GetACP() == 1252) {
    // Plain ASCII and line ends pass unchanged. Byte 0xF3 becomes the two UTF-8 bytes of "ó", and
    // 0x80 the three of the euro sign; read as Latin-1 it would be a control character, so this
    // tells the two encodings apart.
    CHECK(system.DecodeAnsiText("1.0\r\n") == "1.0\r\n");
    CHECK(system.DecodeAnsiText("versi\xF3n \x80") == "versi\xC3\xB3n \xE2\x82\xAC");
  } else {
    std::printf("skipped: ANSI decoding checks need code page 1252, this system has %u\n", GetACP());
  }
  CHECK(system.DecodeAnsiText("").empty());

  // ZIP entry names without the UTF-8 flag, in this system's OEM code page:
  // 0xA4 is "ñ" in both 437 and 850, 0xD6 differs between them.
  wchar_t oem_a4[2] = {};
  // The expected letter comes from the system's own conversion, so the check below is not tied to
  // one particular code page.
  CHECK(MultiByteToWideChar(CP_OEMCP, 0, "\xA4", 1, oem_a4, 2) == 1);
  CHECK(system.DecodeOemText("\xA4") == Narrow(std::wstring_view(oem_a4, 1)));
  CHECK(system.DecodeOemText("tuvel.exe") == "tuvel.exe");
  CHECK(system.DecodeOemText("").empty());
  struct OemCase {
    UINT code_page;
    const char* name;  // bytes 0xA4 and 0xD6 in a name, as UTF-8
  };
  // The literals are split after \xB1 because a hex escape takes in every hex digit that follows:
  // the "a" of "ana" would otherwise become part of it. The input bytes further down are split for
  // the same reason.
  const OemCase oem_cases[] = {
      {437, "ma\xC3\xB1" "ana \xE2\x95\x93ndice.txt"},  // "mañana ╓ndice.txt"
      {850, "ma\xC3\xB1" "ana \xC3\x8Dndice.txt"},       // "mañana Índice.txt"
  };
  bool oem_checked = false;
  for (const OemCase& c : oem_cases) {
    // At most one row can match the system's code page. When neither does, oem_checked stays false
    // and the skip is reported instead of passing unnoticed.
    if (GetOEMCP() != c.code_page) continue;
    CHECK_CASE(system.DecodeOemText("ma\xA4" "ana \xD6ndice.txt") == c.name, std::to_string(c.code_page));
    oem_checked = true;
  }
  if (!oem_checked) std::printf("skipped: OEM table checks need code page 437 or 850, this system has %u\n", GetOEMCP());

  const std::string directory = system.ApplicationDirectory();
  CHECK(!directory.empty() && directory.back() != '\\');
  Win32FileSystem files;
  // Ties the test to the name of its executable: built or copied under another name, it fails
  // here.
  CHECK(files.Attributes(directory + "\\tuvelu_win32_tests.exe").exists);
  CHECK(!system.DecimalSeparator().empty());

  // The first claim must be the first one for this folder, so no earlier test may claim and no
  // second run may be active from the same place. After that, a repeated claim fails both on the
  // same object and on a new one in the same process.
  CHECK(system.ClaimSingleInstance());
  CHECK(!system.ClaimSingleInstance());
  Win32SystemServices another;
  CHECK(!another.ClaimSingleInstance());

  // The guard's key is the folder, not its path: the same folder through a
  // substituted drive letter, in another case, is the same key; another folder
  // is another.
  const std::wstring folder = ExecutableDirectory();
  const std::wstring identity = FolderIdentity(folder);
  std::wstring upper = folder;
  // Changes the buffer in place, which is why a copy was made. Upper case still names the same
  // folder on a file system that ignores case.
  CharUpperBuffW(upper.data(), static_cast<DWORD>(upper.size()));
  CHECK(FolderIdentity(upper) == identity);
  CHECK(FolderIdentity(SystemDirectory()) != identity);
  const wchar_t* drive = nullptr;
  for (const wchar_t* candidate : {L"T:", L"U:", L"V:", L"W:"}) {
    // A letter is taken only when nothing is mounted on it, so a drive in use is never redefined.
    // The first letter that can be mapped ends the search.
    if (GetDriveTypeW((std::wstring(candidate) + L"\\").c_str()) == DRIVE_NO_ROOT_DIR &&
        DefineDosDeviceW(0, candidate, folder.c_str())) {
      drive = candidate;
      break;
    }
  }
  if (drive == nullptr) {
    std::printf("skipped: no drive letter could be substituted for the application directory\n");
  } else {
    const std::wstring root = std::wstring(drive) + L"\\";
    // Defining the letter can succeed without the path resolving, and then there is no folder
    // whose identity could be compared.
    if (GetFileAttributesW(root.c_str()) == INVALID_FILE_ATTRIBUTES) {
      std::printf("skipped: the substituted drive letter leads nowhere on this system\n");
    } else {
      CHECK(FolderIdentity(root) == identity);
    }
    // Runs whether or not the comparison was made, because the mapping would outlive this process.
    // The exact match restricts the removal to the definition made above.
    DefineDosDeviceW(DDD_REMOVE_DEFINITION | DDD_EXACT_MATCH_ON_REMOVE, drive, folder.c_str());
  }
}

void TestProcesses(Win32FileSystem& files, const std::string& dir) {
  const std::wstring system_directory = SystemDirectory();
  struct Case {
    const char* program;
    std::wstring executable;
  };
  // A bare name is completed to a full path in the system directory, with ".exe" added if it lacks
  // one, so the search path has no say in what starts. A full path is kept as given. These rows
  // compute the path and start nothing.
  const Case cases[] = {
      {"ipconfig", system_directory + L"\\ipconfig.exe"},
      {"taskkill.exe", system_directory + L"\\taskkill.exe"},
      {"C:\\Program Files\\Tuvel\\tuvel.exe", L"C:\\Program Files\\Tuvel\\tuvel.exe"},
  };
  for (const Case& c : cases) {
    const Command command{CommandPurpose::kFlushDnsCache, "", c.program, {}, WindowStyle::kHidden};
    CHECK_CASE(ExecutableFor(command) == c.executable, c.program);
  }

  Win32ProcessLauncher launcher;
  const std::string missing = dir + "\\missing.exe";
  // The error has to reach the caller from Start itself, with the code of a missing file, and not
  // show up later as a process that never appears.
  CHECK(CodeOf([&] {
          launcher.Start({CommandPurpose::kStartMainProgram, "\"" + missing + "\" -actualizacionCompletada", missing,
                          {"-actualizacionCompletada"}, WindowStyle::kNormalActivated});
        }) == ERROR_FILE_NOT_FOUND);

  // A copy of this program in a directory whose name holds blanks records the
  // command line it was given.
  const std::string child_dir = dir + "\\carpeta con espacios";
  files.MakeDirectory(child_dir);
  wchar_t self[MAX_PATH];
  GetModuleFileNameW(nullptr, self, MAX_PATH);
  const std::string child = child_dir + "\\hijo.exe";
  CopyFileW(self, Widen(child).c_str(), FALSE);
  // The argument sends the copy into RecordCommandLine. Without it the copy would run this whole
  // test program again and start a further copy in turn.
  const std::string line = "\"" + child + "\" -actualizacionCompletada";
  launcher.Start({CommandPurpose::kStartMainProgram, line, child, {"-actualizacionCompletada"},
                  WindowStyle::kNormalActivated});
  const std::string record = child_dir + "\\command-line.txt";
  // Waits at most 600 times 50 ms, which is 30 seconds. The name appears through a rename after
  // the content is complete, so finding it is enough to read it.
  for (int wait = 0; wait < 600 && !files.Attributes(record).exists; ++wait) Sleep(50);
  // When the file never appears the record stays empty, and the check below fails in the normal
  // way instead of an exception ending the run.
  const auto recorded = files.Attributes(record).exists ? ReadWhole(files, record) : std::vector<std::uint8_t>();
  CHECK(std::string(recorded.begin(), recorded.end()) == line);
}

// Counts the paint calls and draws a rounded frame through the painter's interface. The second
// fill is inset by one pixel with a radius one smaller, so a one-pixel rim of the first stays
// visible. The pen is switched off so that the fills have no outline of their own, and put back
// before returning.
struct CountingPainter final : PaintHandler {
  int paints = 0;
  void OnPaint(FramePainter& painter) override {
    ++paints;
    const PixelSize size = painter.ClientSize();
    painter.SelectNullPen();
    painter.FillRoundRect(0, 0, size.width, size.height, 15, 15, Rgb{180, 180, 180});
    painter.FillRoundRect(1, 1, size.width - 1, size.height - 1, 14, 14, Rgb{240, 240, 240});
    painter.RestorePen();
  }
};

WindowLayout TestLayout() {
  WindowLayout layout;
  // TestWindow finds the window by this title and its class name, so the two places must agree.
  layout.title = "1";
  // Sizes are in twips, 1440 to the inch. At 96 pixels per inch 15 twips make a pixel, so 6990 by
  // 1245 becomes the 466 by 83 that TestWindow expects.
  layout.client_width = 6990;
  layout.client_height = 1245;
  layout.background = Rgb{240, 240, 240};
  layout.status_rect = TwipsRect{0, 200, 6975, 375};
  layout.status_font = FontSpec{"Segoe UI", 14.25, 400, 0};
  layout.status_text = "Tuvel - Comprobando actualizaciones";
  layout.progress_rect = TwipsRect{240, 620, 6495, 300};
  layout.progress_font = FontSpec{"Segoe UI Semibold", 8.25, 600, 0};
  // Larger than 65535, so the range reaches the progress bar intact only through the message with
  // 32-bit limits.
  layout.progress_range = 1048580;
  layout.progress_text = "0% descargado";
  return layout;
}

HCURSOR CursorAfterSetCursor(HWND window) {
  // Cleared first, so that a pointer left from an earlier step cannot pass for an answer. The
  // message then imitates what Windows sends on a mouse move over the client area, which makes the
  // test independent of where the real pointer is.
  SetCursor(nullptr);
  SendMessageW(window, WM_SETCURSOR, reinterpret_cast<WPARAM>(window), MAKELPARAM(HTCLIENT, WM_MOUSEMOVE));
  return GetCursor();
}

void TestWindow(HINSTANCE instance) {
  Win32UiServices ui;
  ui.InitCommonControlsEx(CommonControlsRequest{});
  // Common controls 6 come from the side-by-side store, and only when the
  // manifest names this build's architecture.
  wchar_t controls_path[MAX_PATH] = {};
  // Relies on the call above having loaded the library. Were it not loaded, the null handle would
  // yield the path of this program, and the search for the side-by-side folder would fail as it
  // should.
  GetModuleFileNameW(GetModuleHandleW(L"comctl32.dll"), controls_path, MAX_PATH);
  std::wstring controls = controls_path;
  // The search below is case-sensitive, while the case of a Windows path is arbitrary.
  CharLowerBuffW(controls.data(), static_cast<DWORD>(controls.size()));
  CHECK(controls.find(L"\\winsxs\\") != std::wstring::npos);
  Win32WindowSurface surface(instance);
  CountingPainter painter;
  surface.Create(TestLayout(), painter);

  HWND window = FindWindowW(L"tuvelu.FormUpdate", L"1");
  CHECK(window != nullptr);
  // The remaining checks act on this handle, and with null some calls would search or address
  // other windows.
  if (window == nullptr) return;
  HWND bar = FindWindowExW(window, nullptr, PROGRESS_CLASSW, nullptr);
  CHECK(bar != nullptr);
  CHECK(!IsWindowVisible(window) && !IsWindowVisible(bar));
  const LONG_PTR style = GetWindowLongPtrW(window, GWL_STYLE);
  const LONG_PTR exstyle = GetWindowLongPtrW(window, GWL_EXSTYLE);
  // WS_CAPTION combines the border and dialog frame bits, so either of them alone fails this check
  // as well.
  CHECK((style & WS_POPUP) && !(style & (WS_CAPTION | WS_THICKFRAME | WS_SYSMENU | WS_CLIPCHILDREN)));
  // A tool window has no taskbar button, while the other style would force one.
  CHECK((exstyle & WS_EX_TOOLWINDOW) && !(exstyle & WS_EX_APPWINDOW));
  CHECK(SendMessageW(window, WM_GETICON, ICON_BIG, 0) != 0);
  const PixelSize client = surface.ClientSize();
  // The inner parentheses keep the comma from splitting the macro argument.
  CHECK(client == (PixelSize{466, 83}));
  // With FALSE the message returns the upper limit, with TRUE the lower one.
  CHECK(SendMessageW(bar, PBM_GETRANGE, FALSE, 0) == 1048580);

  const std::uint32_t class_style = surface.GetClassStyle();
  surface.SetClassStyle(class_style | CS_DROPSHADOW);
  CHECK(surface.GetClassStyle() == (class_style | CS_DROPSHADOW));
  surface.SetRoundRegion(client.width, client.height, 15);
  {
    // GetWindowRgn copies into a region that must already exist, so an empty one is made for it.
    // Rounded corners give a complex region; a plain rectangle would be a simple one, and a window
    // without a region gives an error.
    GdiObject region(CreateRectRgn(0, 0, 0, 0));
    CHECK(GetWindowRgn(window, static_cast<HRGN>(region.get())) == COMPLEXREGION);
  }

  surface.Show();
  surface.Focus();
  surface.RefreshWindow();
  // The test runs no message loop, so a paint counted here must have happened within the three
  // calls above and not been left waiting in the queue.
  CHECK(IsWindowVisible(window) && painter.paints > 0);
  RECT frame{};
  GetWindowRect(window, &frame);
  // Centred on the primary screen, in whole pixels: on 1920 by 1080, left is 1454 / 2 = 727 and
  // top is 997 / 2 = 498, rounded down.
  CHECK(frame.left == (GetSystemMetrics(SM_CXSCREEN) - 466) / 2 && frame.top == (GetSystemMetrics(SM_CYSCREEN) - 83) / 2);

  SendMessageW(window, WM_CLOSE, 0, 0);
  // The window ignores a request to close; it goes through Destroy alone, as checked further down.
  CHECK(IsWindow(window));

  surface.SetProgressVisible(true);
  surface.SetProgressRange(5000);
  surface.SetProgressValue(2500);
  surface.SetProgressText("50% descargado");
  surface.ResetProgressMode();
  surface.RefreshProgress();
  CHECK(IsWindowVisible(bar));
  // The position is read back after the text, the mode reset and the refresh, so none of these may
  // disturb the value. The new range replaces the one from the layout.
  CHECK(SendMessageW(bar, PBM_GETPOS, 0, 0) == 2500);
  CHECK(SendMessageW(bar, PBM_GETRANGE, TRUE, 0) == 0 && SendMessageW(bar, PBM_GETRANGE, FALSE, 0) == 5000);

  // The busy pointer over the window, its bar and any other window of the
  // process; the default pointer again afterwards.
  HWND other = CreateWindowExW(0, L"STATIC", L"other", WS_POPUP, 0, 0, 10, 10, nullptr, nullptr, instance, nullptr);
  // The system's shared pointers: loading one by its identifier again returns the same handle, so
  // handles can be compared directly and need no freeing.
  const HCURSOR wait = LoadCursorW(nullptr, IDC_WAIT);
  const HCURSOR arrow = LoadCursorW(nullptr, IDC_ARROW);
  ui.SetBusyCursor(true);
  // The pointer has to change at once, without waiting for a mouse move.
  CHECK(GetCursor() == wait);
  CHECK(CursorAfterSetCursor(window) == wait);
  CHECK(CursorAfterSetCursor(bar) == wait);
  // This window belongs to a system class and knows nothing of the backend, so the busy pointer
  // must be imposed on the messages of the whole process.
  CHECK(CursorAfterSetCursor(other) == wait);
  ui.SetBusyCursor(false);
  CHECK(GetCursor() == arrow);
  CHECK(CursorAfterSetCursor(other) == arrow);
  CHECK(CursorAfterSetCursor(window) == arrow);
  DestroyWindow(other);

  surface.Destroy();
  CHECK(!IsWindow(window));
  // Using the surface after Destroy raises an error instead of silently doing nothing. The same
  // object can still be given a new window.
  CHECK(CodeOf([&] { surface.Show(); }) == ERROR_INVALID_WINDOW_HANDLE);

  // A second window after the first: the class stays registered.
  surface.Create(TestLayout(), painter);
  CHECK(FindWindowW(L"tuvelu.FormUpdate", L"1") != nullptr);
  surface.Destroy();
}

// Takes the digits in pairs, so "3000" becomes the bytes 0x30 and 0x00. Writing the limit as i + 1
// < size avoids a subtraction that would wrap on an empty string, and leaves out an odd last
// digit.
std::vector<std::uint8_t> Hex(std::string_view hex) {
  std::vector<std::uint8_t> bytes;
  for (std::size_t i = 0; i + 1 < hex.size(); i += 2) {
    bytes.push_back(static_cast<std::uint8_t>(std::stoi(std::string(hex.substr(i, 2)), nullptr, 16)));
  }
  return bytes;
}

std::vector<std::uint8_t> Der(const char* pem, const char* label) {
  // Text that cannot be read as this kind of PEM becomes an empty key, which shows up as failed
  // checks where the key is used.
  return PemToDer(pem, label).value_or(std::vector<std::uint8_t>{});
}

void TestCrypto() {
  namespace vectors = tuvelu::test_vectors;
  // One status with the top bit set and one small one. The text is padded to eight digits, so
  // 0xABCD reads 0x0000ABCD. As a 32-bit long the first code is negative, -1073741811, so it has
  // to be compared after the same conversion.
  for (const auto& [status, text] : {std::pair<ULONG, const char*>{0xC000000DUL, "0xC000000D"},
                                     {0x0000ABCDUL, "0x0000ABCD"}}) {
    const SystemError error = CngError("BCryptVerifySignature", static_cast<NTSTATUS>(status));
    CHECK_CASE(error.code() == static_cast<long>(status) &&
                   std::string(error.what()) ==
                       std::string("BCryptVerifySignature failed with status ") + text,
               text);
  }
  CngVerifier verifier;
  const std::string_view message = vectors::kMessage;
  const auto bytes = [](std::string_view text) {
    return std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size());
  };
  std::unique_ptr<Sha256Hash> hash = verifier.StartSha256();
  // Fed in two pieces, so the digest must depend on the bytes alone and not on how they were
  // divided. The empty hash after it is finished without a single update.
  hash->Update(bytes(message.substr(0, 7)));
  hash->Update(bytes(message.substr(7)));
  const Sha256Digest digest = hash->Finish();
  CHECK(std::vector<std::uint8_t>(digest.begin(), digest.end()) == Hex(vectors::kMessageSha256Hex));
  std::unique_ptr<Sha256Hash> empty = verifier.StartSha256();
  const Sha256Digest empty_digest = empty->Finish();
  CHECK(std::vector<std::uint8_t>(empty_digest.begin(), empty_digest.end()) ==
        Hex("e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"));

  const std::vector<std::uint8_t> public_key = Der(vectors::kPublicKeyPem, "PUBLIC KEY");
  const std::vector<std::uint8_t> other_public_key = Der(vectors::kOtherPublicKeyPem, "PUBLIC KEY");
  const std::vector<std::uint8_t> signature = Hex(vectors::kSignatureDerHex);
  Sha256Digest other_digest = digest;
  // Each altered input differs in one bit. Byte 10 of the signature lies inside r, after two bytes
  // of sequence header and two of integer header, so the encoding remains well formed and the
  // refusal has to come from the mathematics.
  other_digest[0] ^= 0x80;
  std::vector<std::uint8_t> other_signature = signature;
  other_signature[10] ^= 0x01;
  struct Case {
    const char* name;
    const std::vector<std::uint8_t>& key;
    const Sha256Digest& digest;
    std::vector<std::uint8_t> signature;
    bool verifies;
  };
  // Every row must give an answer without raising an error, the malformed one too. The bytes
  // 3006020101020101 are a sequence of two integers, both 1; 3000 is a sequence with nothing in
  // it, so r and s are absent.
  const Case cases[] = {
      {"openssl's signature", public_key, digest, signature, true},
      {"another key", other_public_key, digest, signature, false},
      {"another digest", public_key, other_digest, signature, false},
      {"one bit of r changed", public_key, digest, other_signature, false},
      {"r = s = 1", public_key, digest, Hex("3006020101020101"), false},
      {"not DER", public_key, digest, Hex("3000"), false},
  };
  for (const Case& c : cases) {
    // Starts as the wrong answer, so a call that leaves the variable unset cannot pass.
    bool verified = !c.verifies;
    const long code = CodeOf([&] { verified = verifier.VerifyDigest(c.key, c.digest, c.signature); });
    CHECK_CASE(code == 0 && verified == c.verifies, c.name);
  }
  // A key that cannot be read is an error, unlike a signature that does not match, which is simply
  // false. Here a private key stands where a public one belongs.
  CHECK(CodeOf([&] { verifier.VerifyDigest(Der(vectors::kPrivateKeyPem, "PRIVATE KEY"), digest, signature); }) ==
        ERROR_INVALID_DATA);

  // Signing: with openssl's key, and with a key CNG makes.
  CngSigner signer;
  const std::vector<std::uint8_t> private_key = Der(vectors::kPrivateKeyPem, "PRIVATE KEY");
  const std::vector<std::uint8_t> made = signer.SignDigest(private_key, digest);
  // Converting to raw form and back must reproduce the same bytes, so the signer's encoding is the
  // canonical one. The first test guards the dereference in the second.
  CHECK(EcdsaSignatureToRaw(made).has_value() && EcdsaSignatureToDer(*EcdsaSignatureToRaw(made)) == made);
  // ECDSA signatures can differ from one signing to the next, so the result is verified and not
  // compared with known bytes. The other key must refuse it.
  CHECK(verifier.VerifyDigest(public_key, digest, made));
  CHECK(!verifier.VerifyDigest(other_public_key, digest, made));
  const SigningKeyPair pair = signer.GenerateKeyPair();
  CHECK(P256PrivateKeyOf(pair.private_key).has_value() && P256PublicPointOf(pair.public_key).has_value());
  // Shows that the two halves belong together and that their encodings are what the signer and the
  // verifier accept. Two generated pairs must also differ from each other.
  CHECK(verifier.VerifyDigest(pair.public_key, digest, signer.SignDigest(pair.private_key, digest)));
  CHECK(!verifier.VerifyDigest(public_key, digest, signer.SignDigest(pair.private_key, digest)));
  CHECK(signer.GenerateKeyPair().public_key != pair.public_key);
}

// A private key file: created new, with a protected DACL granting the
// current user alone full access.
void TestOwnerOnlyFile(Win32FileSystem& files, const std::string& dir) {
  CngSigner signer;
  const std::string path = dir + "\\clave privada.pem";
  const std::vector<std::uint8_t> secret = {'s', 'e', 'c', 'r', 'e', 't'};
  signer.WriteOwnerOnlyFile(path, secret);
  CHECK(ReadWhole(files, path) == secret);
  // The second write carries no content, so had it opened the existing file it would have emptied
  // the key. The content is compared again after the refusal.
  CHECK(CodeOf([&] { signer.WriteOwnerOnlyFile(path, {}); }) == ERROR_FILE_EXISTS);
  CHECK(ReadWhole(files, path) == secret);

  // Wine 8 keeps no security descriptor of a file it creates (it answers
  // with a default one), so the access list is checked on Windows only.
  if (GetProcAddress(GetModuleHandleW(L"ntdll.dll"), "wine_get_version") != nullptr) {
    std::printf("note: under Wine, the key file's access list is not checked\n");
    return;
  }
  DWORD needed = 0;
  // Called with no buffer to learn the size; this call is expected to fail and fill in needed
  // alone. The second call fetches the descriptor itself.
  GetFileSecurityW(Widen(path).c_str(), DACL_SECURITY_INFORMATION, nullptr, 0, &needed);
  std::vector<std::uint8_t> descriptor(needed);
  // The access list and its entry found below are pointers into this buffer, so it must outlive
  // them.
  const auto security = reinterpret_cast<PSECURITY_DESCRIPTOR>(descriptor.data());
  CHECK(needed > 0 && GetFileSecurityW(Widen(path).c_str(), DACL_SECURITY_INFORMATION, security,
                                       needed, &needed));
  SECURITY_DESCRIPTOR_CONTROL control = 0;
  DWORD revision = 0;
  // The protected flag keeps the folder's inheritable entries from being added, which would let in
  // others besides the owner.
  CHECK(GetSecurityDescriptorControl(security, &control, &revision) && (control & SE_DACL_PROTECTED) != 0);
  BOOL present = FALSE;
  BOOL defaulted = FALSE;
  PACL acl = nullptr;
  // A null list is not an empty one: it grants everybody full access, so the pointer is checked as
  // well as the presence flag.
  CHECK(GetSecurityDescriptorDacl(security, &present, &acl, &defaulted) && present && acl != nullptr);
  if (acl == nullptr) return;
  CHECK(acl->AceCount == 1);
  void* entry = nullptr;
  CHECK(GetAce(acl, 0, &entry));
  if (entry == nullptr) return;
  const auto* ace = static_cast<const ACCESS_ALLOWED_ACE*>(entry);
  HANDLE token = nullptr;
  OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token);
  // Takes over the closing of the token, which happens on every way out of the function.
  const KernelHandle owned_token(token);
  DWORD size = 0;
  GetTokenInformation(token, TokenUser, nullptr, 0, &size);
  std::vector<std::uint8_t> user(size);
  CHECK(GetTokenInformation(token, TokenUser, user.data(), size, &size));
  // The type is tested first, because the mask and the SID can be read through this structure only
  // for an allow entry. The SID is stored in place, so the address of SidStart is the SID. The
  // cast is there because EqualSid takes a pointer to non-const.
  CHECK(ace->Header.AceType == ACCESS_ALLOWED_ACE_TYPE && ace->Mask == FILE_ALL_ACCESS &&
        EqualSid(const_cast<DWORD*>(&ace->SidStart), reinterpret_cast<TOKEN_USER*>(user.data())->User.Sid));
}

int RecordCommandLine() {
  wchar_t path[MAX_PATH];
  const DWORD length = GetModuleFileNameW(nullptr, path, MAX_PATH);
  std::wstring record(path, length);
  // Cuts the name off after the last backslash and keeps the backslash, so the file names below
  // are appended directly.
  record.resize(record.find_last_of(L'\\') + 1);
  Win32FileSystem files;
  // Takes the raw command line and not argv, because the parent compares the quotes and blanks
  // exactly. Writing under another name and renaming afterwards keeps the waiting parent from
  // reading a half-written record.
  WriteFileBytes(files, Narrow(record) + "command-line.partial", Narrow(GetCommandLineW()));
  files.Rename(Narrow(record) + "command-line.partial", Narrow(record) + "command-line.txt");
  return 0;
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
  try {
    // Comes before all else, so the child makes no temporary directory, claims no instance and
    // runs no tests.
    if (argc > 1 && std::wstring_view(argv[1]) == L"-actualizacionCompletada") return RecordCommandLine();
    Win32FileSystem files;
    Win32SystemServices system;
    // One directory is shared by the tests, so names have to be kept apart: several of them count
    // on "missing.txt" not existing, and none may create it.
    const std::string dir = FreshDirectory();
    TestAttributes(files, dir);
    TestWriteAndRead(files, dir);
    TestPositionedWrites(files, dir);
    TestFileErrors(files, dir);
    TestList(files, dir);
    TestRemoveTree(files, dir);
    TestCheckMovable(files, dir);
    TestSystem(system);
    TestProcesses(files, dir);
    TestWindow(GetModuleHandleW(nullptr));
    TestCrypto();
    TestOwnerOnlyFile(files, dir);
    TestLongPaths(dir);
    TestLinksOnTheWay(system.ApplicationDirectory());
    TestHeldFoldersCannotBeRenamed(dir);
  } catch (const SystemError& error) {
    // An error outside CodeOf ends the run here: the remaining tests are skipped, the summary is
    // not printed, and the status is 1 even if no check had failed.
    std::printf("FAIL: unexpected error %ld: %s\n", error.code(), error.what());
    return 1;
  }
  std::printf("%d checks, %d failed\n", checks, failures);
  return failures == 0 ? 0 : 1;
}
