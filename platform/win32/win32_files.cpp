#include "platform/win32/win32_files.h"

#include <algorithm>
#include <optional>
#include <utility>

#include "platform/win32/handles.h"
#include "platform/win32/text.h"
#include "platform/win32/win32_error.h"

namespace tuvelu::win32 {

namespace {

// Larger pieces go to WriteFile straight away.
constexpr std::size_t kWriteBufferSize = 1024 * 1024;
constexpr DWORD kMaxTransfer = 1u << 30;

class Win32ReadableFile final : public ReadableFile {
 public:
  explicit Win32ReadableFile(FileHandle handle) : handle_(std::move(handle)) {}

  std::uint64_t Size() override {
    LARGE_INTEGER size{};
    if (!GetFileSizeEx(handle_.get(), &size)) throw LastError("GetFileSizeEx");
    return static_cast<std::uint64_t>(size.QuadPart);
  }

  std::size_t ReadAt(std::uint64_t offset, std::span<std::uint8_t> buffer) override {
    std::size_t done = 0;
    while (done < buffer.size()) {
      const std::uint64_t position = offset + done;
      OVERLAPPED at{};
      at.Offset = static_cast<DWORD>(position & 0xFFFFFFFFu);
      at.OffsetHigh = static_cast<DWORD>(position >> 32);
      const DWORD wanted = static_cast<DWORD>(std::min<std::size_t>(buffer.size() - done, kMaxTransfer));
      DWORD read = 0;
      if (!ReadFile(handle_.get(), buffer.data() + done, wanted, &read, &at)) {
        const DWORD error = GetLastError();
        if (error == ERROR_HANDLE_EOF) break;
        throw ErrorFor("ReadFile", error);
      }
      if (read == 0) break;
      done += read;
    }
    return done;
  }

 private:
  FileHandle handle_;
};

class Win32WritableFile final : public WritableFile {
 public:
  explicit Win32WritableFile(FileHandle handle) : handle_(std::move(handle)) {
    buffer_.reserve(kWriteBufferSize);
  }

  ~Win32WritableFile() override {
    try {
      Flush();
    } catch (...) {
      // Closing ignores every error, a failed allocation too: Close() is the
      // call that reports them, and nothing may leave a destructor.
    }
  }

  void Append(std::span<const std::uint8_t> bytes) override {
    if (!handle_) throw SystemError(ERROR_INVALID_HANDLE, "append to a closed file");
    if (buffer_.size() + bytes.size() > kWriteBufferSize) Flush();
    if (bytes.size() >= kWriteBufferSize) {
      WriteAll(bytes);
    } else {
      buffer_.insert(buffer_.end(), bytes.begin(), bytes.end());
    }
  }

  void WriteAt(std::uint64_t offset, std::span<const std::uint8_t> bytes) override {
    if (!handle_) throw SystemError(ERROR_INVALID_HANDLE, "write to a closed file");
    Flush();
    while (!bytes.empty()) {
      const DWORD wanted = static_cast<DWORD>(std::min<std::size_t>(bytes.size(), kMaxTransfer));
      // On a handle opened for synchronous access the offset in the
      // OVERLAPPED record places the write, and the call returns when done.
      OVERLAPPED place{};
      place.Offset = static_cast<DWORD>(offset & 0xFFFFFFFFu);
      place.OffsetHigh = static_cast<DWORD>(offset >> 32);
      DWORD written = 0;
      if (!WriteFile(handle_.get(), bytes.data(), wanted, &written, &place)) throw LastError("WriteFile");
      if (written == 0) throw SystemError(ERROR_WRITE_FAULT, "WriteFile wrote nothing");
      bytes = bytes.subspan(written);
      offset += written;
    }
  }

  void Close() override {
    if (!handle_) return;
    Flush();
    if (!CloseHandle(handle_.Release())) throw LastError("CloseHandle");
  }

 private:
  void Flush() {
    if (buffer_.empty() || !handle_) return;
    // Emptied first: a failed write is reported once, not again at close.
    std::vector<std::uint8_t> pending;
    pending.swap(buffer_);
    buffer_.reserve(kWriteBufferSize);
    WriteAll(pending);
  }

  void WriteAll(std::span<const std::uint8_t> bytes) {
    while (!bytes.empty()) {
      const DWORD wanted = static_cast<DWORD>(std::min<std::size_t>(bytes.size(), kMaxTransfer));
      DWORD written = 0;
      if (!WriteFile(handle_.get(), bytes.data(), wanted, &written, nullptr)) throw LastError("WriteFile");
      if (written == 0) throw SystemError(ERROR_WRITE_FAULT, "WriteFile wrote nothing");
      bytes = bytes.subspan(written);
    }
  }

  FileHandle handle_;
  std::vector<std::uint8_t> buffer_;
};

}  // namespace

namespace {

constexpr DWORD kAllSharing = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;

// A reparse point that names another entry (a symbolic link, a junction).
// Other reparse points, such as cloud placeholders, are files of their own.
// No tag at all (Wine reports a Unix link so) counts as a link: the safe side.
bool IsLinkTag(DWORD tag) { return tag == 0 || IsReparseTagNameSurrogate(tag) != 0; }

bool NamesAnotherEntry(const std::wstring& path, DWORD attributes) {
  if ((attributes & FILE_ATTRIBUTE_REPARSE_POINT) == 0) return false;
  WIN32_FIND_DATAW data{};
  FindHandle found(FindFirstFileW(path.c_str(), &data));
  return !found || IsLinkTag(data.dwReserved0);
}

// The attributes of an open entry; a reparse point that names another entry
// sets `link`.
struct HandleKind {
  bool directory = false;
  bool link = false;
};

HandleKind KindOf(HANDLE handle) {
  FILE_ATTRIBUTE_TAG_INFO info{};
  if (!GetFileInformationByHandleEx(handle, FileAttributeTagInfo, &info, sizeof info)) {
    BY_HANDLE_FILE_INFORMATION plain{};
    if (!GetFileInformationByHandle(handle, &plain)) return {false, true};
    return {(plain.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0,
            (plain.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0};
  }
  return {(info.FileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0,
          (info.FileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0 && IsLinkTag(info.ReparseTag)};
}

bool HandleNamesAnotherEntry(HANDLE handle) { return KindOf(handle).link; }

SystemError LinkRefused(const char* call, const std::string& path) {
  return SystemError(ERROR_CANT_ACCESS_FILE, std::string(call) + ": a link, not followed: " + path);
}

SystemError LinkRefused(const char* call, const std::wstring& path) { return LinkRefused(call, Narrow(path)); }

// Opens the folder at `path` itself, refusing a link or a file, and shares
// no deletion: while the handle is held the folder can be neither renamed
// nor removed, by anyone. The confined folder itself is `trusted`: the
// system gave its path, and a link in it (an application installed under a
// junction) is followed.
FileHandle HoldFolder(const std::wstring& path, bool trusted = false) {
  const DWORD flags = FILE_FLAG_BACKUP_SEMANTICS | (trusted ? 0 : FILE_FLAG_OPEN_REPARSE_POINT);
  FileHandle folder(CreateFileW(path.c_str(), FILE_LIST_DIRECTORY | FILE_READ_ATTRIBUTES | SYNCHRONIZE,
                                FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING, flags, nullptr));
  if (!folder) {
    const DWORD error = GetLastError();
    throw SystemError(static_cast<long>(error), "CreateFileW (folder " + Narrow(path) + "): " + ErrorText(error));
  }
  if (trusted) return folder;
  const HandleKind kind = KindOf(folder.get());
  if (kind.link) throw LinkRefused("CreateFileW (folder)", path);
  if (!kind.directory) throw SystemError(ERROR_DIRECTORY, "CreateFileW (folder): not a folder: " + Narrow(path));
  // Wine can open a Unix link's target through it: the entry itself is
  // looked at by its path too, now that it cannot be swapped.
  const DWORD attributes = GetFileAttributesW(path.c_str());
  if (attributes != INVALID_FILE_ATTRIBUTES && NamesAnotherEntry(path, attributes)) {
    throw LinkRefused("CreateFileW (folder)", path);
  }
  return folder;
}

// A link is removed itself: a link to a directory is a directory entry.
bool RemoveEntry(const std::wstring& path, DWORD attributes) {
  if ((attributes & FILE_ATTRIBUTE_READONLY) != 0) {
    SetFileAttributesW(path.c_str(), attributes & ~static_cast<DWORD>(FILE_ATTRIBUTE_READONLY));
  }
  if ((attributes & FILE_ATTRIBUTE_DIRECTORY) != 0) return RemoveDirectoryW(path.c_str()) != 0;
  return DeleteFileW(path.c_str()) != 0;
}

// Empties the folder at `directory`. Each folder is held (no link, no
// rename) while its entries are listed and removed, so a folder swapped for
// a junction meanwhile is never descended into.
void RemoveContents(const std::wstring& directory, std::optional<SystemError>& failure) {
  FileHandle held;
  try {
    held = HoldFolder(directory);
  } catch (const SystemError& error) {
    if (!failure) failure = error;
    return;
  }
  WIN32_FIND_DATAW entry{};
  FindHandle search(FindFirstFileW((directory + L"\\*").c_str(), &entry));
  if (!search) {
    const DWORD error = GetLastError();
    if (error != ERROR_FILE_NOT_FOUND && !failure) failure = ErrorFor("FindFirstFileW", error);
    return;
  }
  std::vector<std::pair<std::wstring, DWORD>> children;
  do {
    const std::wstring_view name(entry.cFileName);
    if (name != L"." && name != L"..") children.emplace_back(directory + L"\\" + entry.cFileName, entry.dwFileAttributes);
  } while (FindNextFileW(search.get(), &entry));
  search.Reset();
  for (const auto& [path, attributes] : children) {
    const bool descend = (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0 &&
                         (attributes & FILE_ATTRIBUTE_REPARSE_POINT) == 0;
    if (descend) RemoveContents(path, failure);
    if (!RemoveEntry(path, attributes) && !failure) failure = LastError("delete in RemoveTree");
  }
}

bool IsSeparator(wchar_t c) { return c == L'\\' || c == L'/'; }

}  // namespace

std::wstring LongPath(const std::wstring& path) {
  if (path.rfind(L"\\\\?\\", 0) == 0 || path.rfind(L"\\\\.\\", 0) == 0) return path;
  const bool drive = path.size() >= 3 && path[1] == L':' && IsSeparator(path[2]) &&
                     ((path[0] >= L'A' && path[0] <= L'Z') || (path[0] >= L'a' && path[0] <= L'z'));
  const bool unc = path.size() > 2 && IsSeparator(path[0]) && IsSeparator(path[1]);
  if (!drive && !unc) return path;
  // The long form takes a path literally: separators, "." and ".." are made
  // plain first.
  std::wstring full(path.size() + 1, L'\0');
  for (;;) {
    const DWORD length = GetFullPathNameW(path.c_str(), static_cast<DWORD>(full.size()), full.data(), nullptr);
    if (length == 0) return path;  // left to the call that uses it to report
    if (length < full.size()) {
      full.resize(length);
      break;
    }
    full.resize(length);
  }
  if (unc) return L"\\\\?\\UNC\\" + full.substr(2);
  return L"\\\\?\\" + full;
}

Win32FileSystem::Win32FileSystem(const std::string& folder) : root_(LongPath(Widen(folder))) {
  while (!root_.empty() && IsSeparator(root_.back()) && root_.size() > 7) root_.pop_back();
}

Win32FileSystem::Held Win32FileSystem::Hold(const std::string& path, bool whole_path_is_folder) const {
  Held held{{}, LongPath(Widen(path))};
  if (root_.empty() || held.path.size() <= root_.size() + 1 ||
      CompareStringOrdinal(held.path.c_str(), static_cast<int>(root_.size()), root_.c_str(),
                           static_cast<int>(root_.size()), TRUE) != CSTR_EQUAL ||
      (!IsSeparator(held.path[root_.size()]) && !IsSeparator(root_.back()))) {
    return held;
  }
  std::vector<std::wstring> parts;
  std::size_t start = root_.size();
  while (start < held.path.size()) {
    while (start < held.path.size() && IsSeparator(held.path[start])) ++start;
    std::size_t end = start;
    while (end < held.path.size() && !IsSeparator(held.path[end])) ++end;
    if (end > start) parts.push_back(held.path.substr(start, end - start));
    start = end;
  }
  const std::size_t folders = whole_path_is_folder ? parts.size() : (parts.empty() ? 0 : parts.size() - 1);
  std::wstring reached = root_;
  held.folders.push_back(HoldFolder(reached, /*trusted=*/true));
  for (std::size_t i = 0; i < folders; ++i) {
    if (parts[i] == L"." || parts[i] == L"..") {
      throw SystemError(ERROR_BAD_PATHNAME, "a relative folder name in the path: " + path);
    }
    if (!IsSeparator(reached.back())) reached += L'\\';
    reached += parts[i];
    held.folders.push_back(HoldFolder(reached));
  }
  return held;
}

FileAttributes Win32FileSystem::Attributes(const std::string& path) {
  FileAttributes result;
  std::optional<Held> held;
  try {
    held.emplace(Hold(path));
  } catch (const SystemError& error) {
    // A path through a link or a file names nothing.
    switch (error.code()) {
      case ERROR_CANT_ACCESS_FILE:
      case ERROR_DIRECTORY:
      case ERROR_FILE_NOT_FOUND:
      case ERROR_PATH_NOT_FOUND:
        return result;
      default:
        throw;
    }
  }
  const std::wstring& wide = held->path;
  const DWORD attributes = GetFileAttributesW(wide.c_str());
  if (attributes == INVALID_FILE_ATTRIBUTES) {
    const DWORD error = GetLastError();
    switch (error) {
      case ERROR_FILE_NOT_FOUND:
      case ERROR_PATH_NOT_FOUND:
      case ERROR_INVALID_NAME:
      case ERROR_BAD_NETPATH:
      case ERROR_BAD_PATHNAME:
      case ERROR_DIRECTORY:
        return result;
      default:
        throw ErrorFor("GetFileAttributesW", error);
    }
  }
  result.exists = true;
  result.directory = (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
  result.hidden = (attributes & FILE_ATTRIBUTE_HIDDEN) != 0;
  result.system = (attributes & FILE_ATTRIBUTE_SYSTEM) != 0;
  result.read_only = (attributes & FILE_ATTRIBUTE_READONLY) != 0;
  result.link = NamesAnotherEntry(wide, attributes);
  return result;
}

std::unique_ptr<ReadableFile> Win32FileSystem::OpenRead(const std::string& path) {
  const Held held = Hold(path);
  FileHandle handle(CreateFileW(held.path.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                                FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr));
  if (!handle) throw LastError("CreateFileW (read)");
  if (HandleNamesAnotherEntry(handle.get())) throw LinkRefused("CreateFileW (read)", path);
  return std::make_unique<Win32ReadableFile>(std::move(handle));
}

std::unique_ptr<WritableFile> Win32FileSystem::OpenWrite(const std::string& path) {
  return OpenForWriting(path, CREATE_ALWAYS, false);
}

// Sparse where the volume allows it: the bytes of a package's end are written
// first, and a file that is not sparse has every byte before a write
// allocated and zero-filled by then, at once; only the ranges written take
// room. A volume without sparse files (FAT) zero-fills, which is slower and
// no less right.
std::unique_ptr<WritableFile> Win32FileSystem::OpenToContinue(const std::string& path) {
  return OpenForWriting(path, OPEN_ALWAYS, true);
}

std::unique_ptr<WritableFile> Win32FileSystem::OpenForWriting(const std::string& path, unsigned long disposition,
                                                              bool sparse) {
  const Held held = Hold(path);
  const std::wstring& wide = held.path;
  // Creating over a link with the reparse flag would still replace the link's
  // own data; refuse it before opening.
  const DWORD existing = GetFileAttributesW(wide.c_str());
  if (existing != INVALID_FILE_ATTRIBUTES && (existing & FILE_ATTRIBUTE_REPARSE_POINT) != 0) {
    throw LinkRefused("CreateFileW (write)", path);
  }
  FileHandle handle(CreateFileW(wide.c_str(), GENERIC_WRITE, FILE_SHARE_READ, nullptr, disposition,
                                FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr));
  if (!handle) throw LastError("CreateFileW (write)");
  if (HandleNamesAnotherEntry(handle.get())) throw LinkRefused("CreateFileW (write)", path);
  if (sparse) {
    DWORD returned = 0;
    DeviceIoControl(handle.get(), FSCTL_SET_SPARSE, nullptr, 0, nullptr, 0, &returned, nullptr);
  }
  return std::make_unique<Win32WritableFile>(std::move(handle));
}

// CREATE_NEW fails on any entry the name reaches, a link or a file whose
// short name it is among them, and opens none of them.
std::unique_ptr<WritableFile> Win32FileSystem::CreateNew(const std::string& path) {
  const Held held = Hold(path);
  FileHandle handle(CreateFileW(held.path.c_str(), GENERIC_WRITE, FILE_SHARE_READ, nullptr, CREATE_NEW,
                                FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr));
  if (!handle) throw LastError("CreateFileW (new)");
  if (HandleNamesAnotherEntry(handle.get())) throw LinkRefused("CreateFileW (new)", path);
  return std::make_unique<Win32WritableFile>(std::move(handle));
}

void Win32FileSystem::Remove(const std::string& path) {
  const Held held = Hold(path);
  const std::wstring& wide = held.path;
  const DWORD attributes = GetFileAttributesW(wide.c_str());
  if (attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0 &&
      (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0) {
    if (!RemoveDirectoryW(wide.c_str())) throw LastError("RemoveDirectoryW (link)");
    return;
  }
  if (!DeleteFileW(wide.c_str())) throw LastError("DeleteFileW");
}

namespace {

// A link to a folder (a junction, a directory symbolic link) is removed,
// never moved: a rename through a handle that reached the folder it leads to
// would move that folder instead (Wine does so with a Unix link).
void RefuseMovingAFolderLink(const std::wstring& path) {
  const DWORD attributes = GetFileAttributesW(path.c_str());
  if (attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0 &&
      (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0) {
    throw SystemError(ERROR_CANT_ACCESS_FILE, "MoveFileExW: a link to a folder is not moved");
  }
}

}  // namespace

void Win32FileSystem::Rename(const std::string& from, const std::string& to) {
  const Held source = Hold(from);
  const Held target = Hold(to);
  RefuseMovingAFolderLink(source.path);
  if (!MoveFileExW(source.path.c_str(), target.path.c_str(), 0)) throw LastError("MoveFileExW");
}

void Win32FileSystem::RemoveTree(const std::string& path) {
  std::optional<Held> held;
  try {
    held.emplace(Hold(path));
  } catch (const SystemError& error) {
    if (error.code() == ERROR_FILE_NOT_FOUND || error.code() == ERROR_PATH_NOT_FOUND) return;
    throw;
  }
  std::wstring wide = held->path;
  while (wide.size() > 7 && IsSeparator(wide.back())) wide.pop_back();
  const DWORD attributes = GetFileAttributesW(wide.c_str());
  if (attributes == INVALID_FILE_ATTRIBUTES) {
    const DWORD error = GetLastError();
    if (error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND) return;
    throw ErrorFor("GetFileAttributesW", error);
  }
  std::optional<SystemError> failure;
  if ((attributes & FILE_ATTRIBUTE_DIRECTORY) != 0 && (attributes & FILE_ATTRIBUTE_REPARSE_POINT) == 0) {
    RemoveContents(wide, failure);
  }
  if (failure) throw *failure;
  if (!RemoveEntry(wide, attributes)) throw LastError("delete in RemoveTree");
}

// Renaming needs delete access: a program holding the file open without
// sharing its deletion refuses it. A running program shares it.
void Win32FileSystem::CheckMovable(const std::string& path) {
  const Held held = Hold(path);
  FileHandle handle(CreateFileW(held.path.c_str(), DELETE, kAllSharing, nullptr, OPEN_EXISTING,
                                FILE_FLAG_OPEN_REPARSE_POINT | FILE_FLAG_BACKUP_SEMANTICS, nullptr));
  if (!handle) throw LastError("CreateFileW (delete access)");
}

void Win32FileSystem::MakeDirectory(const std::string& path) {
  const Held held = Hold(path);
  if (!CreateDirectoryW(held.path.c_str(), nullptr)) throw LastError("CreateDirectoryW");
}

void Win32FileSystem::RemoveEmptyDirectory(const std::string& path) {
  const Held held = Hold(path);
  if (!RemoveDirectoryW(held.path.c_str())) throw LastError("RemoveDirectoryW");
}

std::vector<std::string> Win32FileSystem::List(const std::string& directory) {
  const Held held = Hold(directory, /*whole_path_is_folder=*/true);
  std::wstring pattern = held.path;
  if (pattern.empty() || !IsSeparator(pattern.back())) pattern += L'\\';
  pattern += L'*';
  WIN32_FIND_DATAW entry{};
  FindHandle search(FindFirstFileW(pattern.c_str(), &entry));
  std::vector<std::string> names;
  if (!search) {
    const DWORD error = GetLastError();
    if (error == ERROR_FILE_NOT_FOUND) return names;
    throw ErrorFor("FindFirstFileW", error);
  }
  do {
    const std::wstring_view name(entry.cFileName);
    if (name != L"." && name != L"..") names.push_back(Narrow(name));
  } while (FindNextFileW(search.get(), &entry));
  const DWORD error = GetLastError();
  if (error != ERROR_NO_MORE_FILES) throw ErrorFor("FindNextFileW", error);
  return names;
}

void Win32FileSystem::FlushFile(const std::string& path) {
  const Held held = Hold(path);
  FileHandle file(CreateFileW(held.path.c_str(), GENERIC_WRITE, kAllSharing, nullptr, OPEN_EXISTING,
                              FILE_FLAG_OPEN_REPARSE_POINT, nullptr));
  if (!file) throw LastError("CreateFileW (flush)");
  if (HandleNamesAnotherEntry(file.get())) throw LinkRefused("CreateFileW (flush)", path);
  if (!FlushFileBuffers(file.get())) throw LastError("FlushFileBuffers");
}

namespace {

// The folder a path names its entry in; a drive root keeps its backslash.
std::string FolderOfPath(const std::string& path) {
  const std::size_t at = path.find_last_of("\\/");
  if (at == std::string::npos) return path;
  std::string folder = path.substr(0, at);
  if (folder.empty() || folder.back() == ':') folder += '\\';
  return folder;
}

}  // namespace

// FlushFileBuffers on a folder handle writes the volume's metadata log out
// on NTFS. Where the file system refuses it on a folder (access denied,
// not supported) it is no barrier there, and the installation relies on the
// log's order alone (see FileSystem).
void Win32FileSystem::FlushDirectory(const std::string& path) {
  const Held held = Hold(path, /*whole_path_is_folder=*/true);
  FileHandle folder(CreateFileW(held.path.c_str(), GENERIC_READ | GENERIC_WRITE, kAllSharing, nullptr,
                                OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT,
                                nullptr));
  // (Hold has refused a link in the folder's place.)
  if (folder && FlushFileBuffers(folder.get())) return;
  const DWORD error = GetLastError();
  if (error == ERROR_ACCESS_DENIED || error == ERROR_INVALID_FUNCTION || error == ERROR_NOT_SUPPORTED) return;
  throw ErrorFor("FlushFileBuffers (folder)", error);
}

std::optional<FileIdentity> Win32FileSystem::Identity(const std::string& path) {
  const Held held = Hold(path);
  FileHandle file(CreateFileW(held.path.c_str(), FILE_READ_ATTRIBUTES, kAllSharing, nullptr, OPEN_EXISTING,
                              FILE_FLAG_OPEN_REPARSE_POINT | FILE_FLAG_BACKUP_SEMANTICS, nullptr));
  // A link opened as itself is another file than the one checked: never
  // taken for it.
  if (!file) throw LastError("CreateFileW (identity)");
  BY_HANDLE_FILE_INFORMATION information{};
  FILE_BASIC_INFO basic{};
  if (!GetFileInformationByHandle(file.get(), &information) ||
      !GetFileInformationByHandleEx(file.get(), FileBasicInfo, &basic, sizeof basic)) {
    return std::nullopt;
  }
  const auto join = [](DWORD high, DWORD low) { return (static_cast<std::uint64_t>(high) << 32) | low; };
  return FileIdentity{information.dwVolumeSerialNumber, join(information.nFileIndexHigh, information.nFileIndexLow),
                      join(information.nFileSizeHigh, information.nFileSizeLow),
                      static_cast<std::int64_t>(basic.ChangeTime.QuadPart),
                      static_cast<std::int64_t>(basic.LastWriteTime.QuadPart)};
}

// A plain rename (MoveFileEx's write-through flag promises nothing for a
// rename on one volume), then a flush of the folder it lands in: NTFS keeps
// one ordered metadata log for the volume, which that flush writes out with
// the rename's change to the folder it left.
void Win32FileSystem::RenameDurably(const std::string& from, const std::string& to) {
  Rename(from, to);
  FlushDirectory(FolderOfPath(to));
}

void Win32FileSystem::Hide(const std::string& path) {
  const Held held = Hold(path);
  const std::wstring& wide = held.path;
  const DWORD attributes = GetFileAttributesW(wide.c_str());
  if (attributes == INVALID_FILE_ATTRIBUTES) throw LastError("GetFileAttributesW");
  if (!SetFileAttributesW(wide.c_str(), attributes | FILE_ATTRIBUTE_HIDDEN)) {
    throw LastError("SetFileAttributesW");
  }
}

}  // namespace tuvelu::win32
