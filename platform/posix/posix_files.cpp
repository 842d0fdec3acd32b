#include "platform/posix/posix_files.h"

#include <dirent.h>
#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstring>
#include <map>
#include <optional>
#include <set>
#include <string_view>

#include "platform/file_names.h"
#include "platform/posix/posix_error.h"

namespace tuvelu::posix {
namespace {

class PosixReadableFile : public ReadableFile {
 public:
  PosixReadableFile(UniqueFd fd, std::string path) : fd_(std::move(fd)), path_(std::move(path)) {}

  std::uint64_t Size() override {
    struct stat info {};
    if (::fstat(fd_.get(), &info) != 0) ThrowErrno("stat '" + path_ + "'");
    return static_cast<std::uint64_t>(info.st_size);
  }

  std::size_t ReadAt(std::uint64_t offset, std::span<std::uint8_t> buffer) override {
    std::size_t done = 0;
    while (done < buffer.size()) {
      ssize_t got = ::pread(fd_.get(), buffer.data() + done, buffer.size() - done,
                            static_cast<off_t>(offset + done));
      if (got < 0) {
        if (errno == EINTR) continue;
        ThrowErrno("read '" + path_ + "'");
      }
      if (got == 0) break;  // end of file
      done += static_cast<std::size_t>(got);
    }
    return done;
  }

 private:
  UniqueFd fd_;
  std::string path_;
};

void WriteAll(int fd, const std::uint8_t* data, std::size_t size, const std::string& path) {
  while (size > 0) {
    ssize_t written = ::write(fd, data, size);
    if (written < 0) {
      if (errno == EINTR) continue;
      ThrowErrno("write '" + path + "'");
    }
    data += written;
    size -= static_cast<std::size_t>(written);
  }
}

// Gathers appended bytes in one large buffer, so that pieces of any size reach
// the disk in few large writes. Nothing is synced: the data is as durable as
// any other file write, and the installation checks the whole package later.
class PosixWritableFile : public WritableFile {
 public:
  PosixWritableFile(UniqueFd fd, std::string path) : fd_(std::move(fd)), path_(std::move(path)) {
    buffer_.reserve(PosixFileSystem::kWriteBufferSize);
  }

  ~PosixWritableFile() override {
    try {
      Close();
    } catch (...) {
      // The destructor closes without reporting anything, a failed
      // allocation too, as the interface says.
    }
  }

  void Append(std::span<const std::uint8_t> bytes) override {
    if (!fd_.valid()) throw SystemError(EBADF, "write '" + path_ + "': file already closed");
    if (buffer_.size() + bytes.size() > buffer_.capacity()) {
      Flush();
      if (bytes.size() >= buffer_.capacity()) {
        WriteAll(fd_.get(), bytes.data(), bytes.size(), path_);
        return;
      }
    }
    buffer_.insert(buffer_.end(), bytes.begin(), bytes.end());
  }

  void WriteAt(std::uint64_t offset, std::span<const std::uint8_t> bytes) override {
    if (!fd_.valid()) throw SystemError(EBADF, "write '" + path_ + "': file already closed");
    Flush();
    std::size_t done = 0;
    while (done < bytes.size()) {
      ssize_t written = ::pwrite(fd_.get(), bytes.data() + done, bytes.size() - done,
                                 static_cast<off_t>(offset + done));
      if (written < 0) {
        if (errno == EINTR) continue;
        ThrowErrno("write '" + path_ + "'");
      }
      done += static_cast<std::size_t>(written);
    }
  }

  void Close() override {
    if (!fd_.valid()) return;
    try {
      Flush();
    } catch (...) {
      fd_.Close();
      throw;
    }
    if (fd_.Close() != 0) ThrowErrno("close '" + path_ + "'");
  }

 private:
  void Flush() {
    if (buffer_.empty()) return;
    // Bytes that failed to write are dropped, not written again: part of them
    // may already be in the file.
    try {
      WriteAll(fd_.get(), buffer_.data(), buffer_.size(), path_);
    } catch (...) {
      buffer_.clear();
      throw;
    }
    buffer_.clear();
  }

  UniqueFd fd_;
  std::string path_;
  std::vector<std::uint8_t> buffer_;
};

// A listing of an open folder, read through a descriptor of its own (a
// duplicate would share the folder's read position).
class DirectoryStream {
 public:
  DirectoryStream(int folder, const std::string& path) {
    UniqueFd own(::openat(folder, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (own.valid()) dir_ = ::fdopendir(own.get());
    if (dir_ == nullptr) ThrowErrno("list directory '" + path + "'");
    own.release();  // the stream owns it now
  }
  DirectoryStream(const DirectoryStream&) = delete;
  DirectoryStream& operator=(const DirectoryStream&) = delete;
  ~DirectoryStream() { ::closedir(dir_); }
  DIR* get() const { return dir_; }

  // The names, without "." and "..".
  std::vector<std::string> Names(const std::string& path) {
    std::vector<std::string> names;
    for (;;) {
      errno = 0;
      const dirent* entry = ::readdir(dir_);
      if (entry == nullptr) {
        if (errno != 0) ThrowErrno("list directory '" + path + "'");
        return names;
      }
      std::string name = entry->d_name;
      if (name != "." && name != "..") names.push_back(std::move(name));
    }
  }

 private:
  DIR* dir_ = nullptr;
};

// Windows runs a file by its name; here a new file named like a program gets
// execute permission, so that an installed main program can be started.
bool NamedLikeAProgram(const std::string& path) {
  constexpr std::string_view kSuffix = ".exe";
  if (path.size() < kSuffix.size()) return false;
  return std::equal(kSuffix.begin(), kSuffix.end(), path.end() - kSuffix.size(), [](char a, char b) {
    return a == std::tolower(static_cast<unsigned char>(b));
  });
}

bool FileSystemLacksNoReplaceRename(int error) {
  return error == EINVAL || error == ENOSYS || error == ENOTSUP;
}

std::string FolderOf(const std::string& path) {
  const std::size_t slash = path.find_last_of('/');
  if (slash == std::string::npos) return ".";
  return slash == 0 ? std::string("/") : path.substr(0, slash);
}

struct FolderStamp {
  dev_t device = 0;
  ino_t inode = 0;
  timespec modified{};
  bool SameFolder(const FolderStamp& other) const { return device == other.device && inode == other.inode; }
  bool Unchanged(const FolderStamp& other) const {
    return SameFolder(other) && modified.tv_sec == other.modified.tv_sec &&
           modified.tv_nsec == other.modified.tv_nsec;
  }
};

std::optional<FolderStamp> StampOf(int folder) {
  struct stat info {};
  if (::fstat(folder, &info) != 0) return std::nullopt;
  return FolderStamp{info.st_dev, info.st_ino, info.st_mtim};
}

}  // namespace

// The names of the folders met so far, by the key Windows compares them by,
// so that a name with no exact entry finds its twin without a listing each
// time. A folder's index holds while its modification time is the one seen
// when it was listed, or after a change of this file system's own made just
// after that time was seen again; any other change lists it anew.
class PosixFileSystem::NameIndex {
 public:
  // The name on disk of the entry that `name` names in `folder`, as Windows
  // matches names: `name` itself when an entry has exactly it, else an entry
  // whose name differs only by case (the first in byte order, should
  // several), else `name`.
  std::string Find(int folder, const std::string& name) {
    struct stat info {};
    if (::fstatat(folder, name.c_str(), &info, AT_SYMLINK_NOFOLLOW) == 0 || errno != ENOENT) return name;
    const std::optional<FolderStamp> stamp = StampOf(folder);
    if (!stamp) return name;
    const std::u16string key = FileNameKey(name);
    for (int attempt = 0; attempt < 2; ++attempt) {
      auto known = folders_.find(Id(*stamp));
      if (attempt > 0 || known == folders_.end() || !known->second.stamp.Unchanged(*stamp)) {
        Names fresh{*stamp, {}};
        try {
          for (std::string& entry : DirectoryStream(folder, name).Names(name)) {
            fresh.by_key[FileNameKey(entry)].insert(std::move(entry));
          }
        } catch (const SystemError&) {
          return name;  // unlistable: the call on `name` itself reports what is wrong
        }
        known = folders_.insert_or_assign(Id(*stamp), std::move(fresh)).first;
      }
      const auto twins = known->second.by_key.find(key);
      if (twins == known->second.by_key.end() || twins->second.empty()) return name;
      const std::string& twin = *twins->second.begin();
      if (::fstatat(folder, twin.c_str(), &info, AT_SYMLINK_NOFOLLOW) == 0) return twin;
      // Gone meanwhile: listed again once.
    }
    return name;
  }

  // After this file system removed `removed` and added `added` in the folder
  // open as `folder`, whose stamp before the change was `before`.
  void Changed(int folder, const FolderStamp& before, const std::string* removed, const std::string* added) {
    const auto known = folders_.find(Id(before));
    if (known == folders_.end()) return;
    const std::optional<FolderStamp> after = StampOf(folder);
    if (!after || !known->second.stamp.Unchanged(before)) {
      folders_.erase(known);
      return;
    }
    if (removed != nullptr) {
      const auto twins = known->second.by_key.find(FileNameKey(*removed));
      if (twins != known->second.by_key.end()) twins->second.erase(*removed);
    }
    if (added != nullptr) known->second.by_key[FileNameKey(*added)].insert(*added);
    known->second.stamp = *after;
  }

  // Folders were removed: their numbers may come back for new ones.
  void Forget() { folders_.clear(); }

 private:
  struct Names {
    FolderStamp stamp;
    std::map<std::u16string, std::set<std::string>> by_key;
  };
  static std::pair<dev_t, ino_t> Id(const FolderStamp& stamp) { return {stamp.device, stamp.inode}; }

  std::map<std::pair<dev_t, ino_t>, Names> folders_;
};

// An entry named relative to an open folder. Outside the confined folder
// there is no folder descriptor and the names are the path as given.
struct PosixFileSystem::Place {
  UniqueFd folder;
  std::string name;       // the entry's name on disk (a twin's, if one differs by case)
  std::string requested;  // the name as the path gives it
  std::string path;       // the whole path, for messages
  std::string on_disk;    // the whole path, each component as found on disk
  FolderStamp stamp;      // the folder as it was once the name was found
  int at() const { return folder.valid() ? folder.get() : AT_FDCWD; }
  bool confined() const { return folder.valid(); }
};

PosixFileSystem::PosixFileSystem() : names_(std::make_unique<NameIndex>()) {}

PosixFileSystem::PosixFileSystem(std::string folder)
    : root_(std::move(folder)), names_(std::make_unique<NameIndex>()) {
  while (root_.size() > 1 && root_.back() == '/') root_.pop_back();
}

PosixFileSystem::~PosixFileSystem() = default;

void PosixFileSystem::Removed(const Place& place, const std::string& name) {
  if (place.confined()) names_->Changed(place.folder.get(), place.stamp, &name, nullptr);
}

void PosixFileSystem::Added(const Place& place, const std::string& name) {
  if (place.confined()) names_->Changed(place.folder.get(), place.stamp, nullptr, &name);
}

std::optional<std::string_view> PosixFileSystem::Below(const std::string& path) const {
  if (root_.empty() || path.size() <= root_.size() || path.compare(0, root_.size(), root_) != 0) {
    return std::nullopt;
  }
  if (root_ == "/") return std::string_view(path).substr(1);
  if (path[root_.size()] != '/') return std::nullopt;
  return std::string_view(path).substr(root_.size() + 1);
}

PosixFileSystem::Place PosixFileSystem::Locate(const std::string& path) const {
  const std::optional<std::string_view> below = Below(path);
  std::vector<std::string> parts;
  if (below) {
    std::size_t start = 0;
    while (start <= below->size()) {
      std::size_t end = below->find('/', start);
      if (end == std::string_view::npos) end = below->size();
      if (end > start) parts.emplace_back(below->substr(start, end - start));
      start = end + 1;
    }
  }
  if (parts.empty()) return Place{UniqueFd(), path, path, path, path, FolderStamp{}};
  for (const std::string& part : parts) {
    if (part == "." || part == "..") {
      throw SystemError(EINVAL, "'" + path + "': a relative folder name in the path");
    }
  }
  UniqueFd folder(::open(root_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!folder.valid()) ThrowErrno("open folder '" + root_ + "'");
  std::string reached = root_;
  for (std::size_t i = 0; i + 1 < parts.size(); ++i) {
    const std::string on_disk = names_->Find(folder.get(), parts[i]);
    reached += (reached.back() == '/' ? "" : "/") + on_disk;
    UniqueFd next(::openat(folder.get(), on_disk.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!next.valid()) {
      const int error = errno;
      struct stat info {};
      if (::fstatat(folder.get(), on_disk.c_str(), &info, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(info.st_mode)) {
        throw SystemError(ELOOP, "open folder '" + reached + "': a link, not followed");
      }
      ThrowErrno("open folder '" + reached + "'", error);
    }
    folder = std::move(next);
  }
  std::string name = names_->Find(folder.get(), parts.back());
  const std::optional<FolderStamp> stamp = StampOf(folder.get());
  std::string on_disk = reached + (reached.back() == '/' ? "" : "/") + name;
  return Place{std::move(folder), std::move(name), parts.back(), path, std::move(on_disk),
               stamp.value_or(FolderStamp{})};
}

std::string PosixFileSystem::PathOnDisk(const std::string& path) const {
  try {
    return Locate(path).on_disk;
  } catch (const SystemError&) {
    return path;  // the caller's own call on the path reports what is wrong
  }
}

FileAttributes PosixFileSystem::Attributes(const std::string& path) {
  std::optional<Place> place;
  try {
    place.emplace(Locate(path));
  } catch (const SystemError& error) {
    // A path through a file or a link names nothing.
    if (error.code() == ENOENT || error.code() == ENOTDIR || error.code() == ELOOP) return {};
    throw;
  }
  struct stat info {};
  if (::fstatat(place->at(), place->name.c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0) {
    if (errno == ENOENT || errno == ENOTDIR) return {};
    ThrowErrno("stat '" + path + "'");
  }
  FileAttributes attributes;
  attributes.exists = true;
  attributes.link = S_ISLNK(info.st_mode);
  attributes.directory = S_ISDIR(info.st_mode);
  attributes.system = !S_ISDIR(info.st_mode) && !S_ISREG(info.st_mode) && !attributes.link;
  attributes.read_only = !attributes.link && (info.st_mode & (S_IWUSR | S_IWGRP | S_IWOTH)) == 0;
  return attributes;
}

std::unique_ptr<ReadableFile> PosixFileSystem::OpenRead(const std::string& path) {
  const Place place = Locate(path);
  UniqueFd fd(::openat(place.at(), place.name.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
  if (!fd.valid()) ThrowErrno("open '" + path + "'");
  return std::make_unique<PosixReadableFile>(std::move(fd), path);
}

std::unique_ptr<WritableFile> PosixFileSystem::OpenForWriting(const std::string& path, int flags) {
  const Place place = Locate(path);  // an entry that differs only by case is found
  const mode_t mode = NamedLikeAProgram(place.requested) ? 0777 : 0666;  // less the umask
  UniqueFd fd(::openat(place.at(), place.name.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC | O_NOFOLLOW | flags, mode));
  if (!fd.valid()) ThrowErrno("create '" + path + "'");
  Added(place, place.name);
  return std::make_unique<PosixWritableFile>(std::move(fd), path);
}

std::unique_ptr<WritableFile> PosixFileSystem::OpenWrite(const std::string& path) {
  return OpenForWriting(path, O_TRUNC);
}

std::unique_ptr<WritableFile> PosixFileSystem::CreateNew(const std::string& path) {
  return OpenForWriting(path, O_EXCL);
}

std::unique_ptr<WritableFile> PosixFileSystem::OpenToContinue(const std::string& path) {
  return OpenForWriting(path, 0);
}

void PosixFileSystem::Remove(const std::string& path) {
  const Place place = Locate(path);
  if (::unlinkat(place.at(), place.name.c_str(), 0) != 0) ThrowErrno("delete '" + path + "'");
  Removed(place, place.name);
}

namespace {

void RenameEntry(const PosixFileSystem::Place& from, const PosixFileSystem::Place& to) {
  const std::string what = "rename '" + from.path + "' to '" + to.path + "'";
  if (to.name != to.requested) {
    // Another entry has the name but for case: Windows takes it as the
    // target, which must not exist, unless it is the entry being renamed.
    struct stat source {}, target {};
    const bool same = ::fstatat(from.at(), from.name.c_str(), &source, AT_SYMLINK_NOFOLLOW) == 0 &&
                      ::fstatat(to.at(), to.name.c_str(), &target, AT_SYMLINK_NOFOLLOW) == 0 &&
                      source.st_dev == target.st_dev && source.st_ino == target.st_ino;
    if (!same) ThrowErrno(what, EEXIST);
  }
  const char* from_name = from.name.c_str();
  const char* to_name = to.requested.c_str();
  if (::renameat2(from.at(), from_name, to.at(), to_name, RENAME_NOREPLACE) == 0) return;
  if (!FileSystemLacksNoReplaceRename(errno)) ThrowErrno(what);

  // A file system without the no-replace rename: a hard link fails when the
  // target exists, and is as atomic.
  if (::linkat(from.at(), from_name, to.at(), to_name, 0) == 0) {
    if (::unlinkat(from.at(), from_name, 0) != 0) {
      int error = errno;
      ::unlinkat(to.at(), to_name, 0);
      ThrowErrno(what, error);
    }
    return;
  }
  if (errno != EPERM && errno != ENOTSUP && errno != EOPNOTSUPP) ThrowErrno(what);

  // Directories, and file systems without hard links: test, then rename.
  struct stat info {};
  if (::fstatat(to.at(), to_name, &info, AT_SYMLINK_NOFOLLOW) == 0) ThrowErrno(what, EEXIST);
  if (::renameat(from.at(), from_name, to.at(), to_name) != 0) ThrowErrno(what);
}

}  // namespace

void PosixFileSystem::Move(const Place& from, const Place& to) {
  RenameEntry(from, to);
  if (from.confined() && to.confined() && from.stamp.SameFolder(to.stamp)) {
    names_->Changed(to.folder.get(), to.stamp, &from.name, &to.requested);
  } else {
    Removed(from, from.name);
    Added(to, to.requested);
  }
}

void PosixFileSystem::Rename(const std::string& from, const std::string& to) {
  Move(Locate(from), Locate(to));
}

void PosixFileSystem::MakeDirectory(const std::string& path) {
  const Place place = Locate(path);
  if (place.name != place.requested) ThrowErrno("create directory '" + path + "'", EEXIST);
  if (::mkdirat(place.at(), place.requested.c_str(), 0777) != 0) {
    ThrowErrno("create directory '" + path + "'");
  }
  Added(place, place.requested);
}

void PosixFileSystem::RemoveEmptyDirectory(const std::string& path) {
  const Place place = Locate(path);
  if (::unlinkat(place.at(), place.name.c_str(), AT_REMOVEDIR) != 0) {
    ThrowErrno("remove directory '" + path + "'");
  }
  names_->Forget();
}

namespace {

// Removes the entry `name` of the folder open as `folder`: a folder with all
// it holds, anything else by itself. Everything is reached relative to
// descriptors, so no link met on the way is ever followed, even one swapped
// in meanwhile. Records the first failure and goes on.
void RemoveEntry(int folder, const std::string& name, const std::string& path,
                 std::optional<SystemError>& failure) {
  const auto fail = [&](int error, const std::string& what) {
    if (error != ENOENT && !failure) failure = SystemError(error, what + " '" + path + "': " + std::strerror(error));
  };
  struct stat info {};
  if (::fstatat(folder, name.c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0) {
    if (errno != ENOTDIR) fail(errno, "stat");  // a path through a file names nothing
    return;
  }
  if (S_ISDIR(info.st_mode)) {
    UniqueFd inner(::openat(folder, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (inner.valid()) {
      std::vector<std::string> names;
      try {
        names = DirectoryStream(inner.get(), path).Names(path);
      } catch (const SystemError& error) {
        if (!failure) failure = error;
      }
      for (const std::string& child : names) RemoveEntry(inner.get(), child, path + "/" + child, failure);
      if (::unlinkat(folder, name.c_str(), AT_REMOVEDIR) != 0) fail(errno, "remove directory");
      return;
    }
    if (errno != ENOTDIR && errno != ELOOP) return fail(errno, "open directory");
    // Swapped for something else since: removed as what it now is.
  }
  if (::unlinkat(folder, name.c_str(), 0) != 0) fail(errno, "delete");
}

}  // namespace

void PosixFileSystem::RemoveTree(const std::string& path) {
  Place place;
  try {
    place = Locate(path);
  } catch (const SystemError& error) {
    if (error.code() == ENOENT || error.code() == ENOTDIR) return;
    throw;
  }
  std::optional<SystemError> failure;
  RemoveEntry(place.at(), place.name, path, failure);
  names_->Forget();
  if (failure) throw *failure;
}

// POSIX renames a file whoever holds it open.
void PosixFileSystem::CheckMovable(const std::string& path) {
  const Place place = Locate(path);
  struct stat info {};
  if (::fstatat(place.at(), place.name.c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0) {
    ThrowErrno("stat '" + path + "'");
  }
}

UniqueFd PosixFileSystem::OpenFolder(const std::string& path) const {
  UniqueFd folder;
  if (Below(path)) {
    const Place place = Locate(path);
    folder = UniqueFd(::openat(place.at(), place.name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  } else {
    folder = UniqueFd(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  }
  if (!folder.valid()) ThrowErrno("open folder '" + path + "'");
  return folder;
}

std::vector<std::string> PosixFileSystem::List(const std::string& directory) {
  UniqueFd folder = OpenFolder(directory);
  return DirectoryStream(folder.get(), directory).Names(directory);
}

void PosixFileSystem::FlushFile(const std::string& path) {
  const Place place = Locate(path);
  UniqueFd fd(::openat(place.at(), place.name.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
  if (!fd.valid()) ThrowErrno("open '" + path + "'");
  if (::fsync(fd.get()) != 0) ThrowErrno("fsync '" + path + "'");
}

void PosixFileSystem::FlushDirectory(const std::string& path) {
  const UniqueFd folder = OpenFolder(path);
  if (::fsync(folder.get()) != 0) ThrowErrno("fsync folder '" + path + "'");
}

std::optional<FileIdentity> PosixFileSystem::Identity(const std::string& path) {
  const Place place = Locate(path);
  struct stat info {};
  if (::fstatat(place.at(), place.name.c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0) {
    ThrowErrno("stat '" + path + "'");
  }
  if (S_ISLNK(info.st_mode)) throw SystemError(ELOOP, "stat '" + path + "': a link, not followed");
  return FileIdentity{static_cast<std::uint64_t>(info.st_dev), static_cast<std::uint64_t>(info.st_ino),
                      static_cast<std::uint64_t>(info.st_size),
                      static_cast<std::int64_t>(info.st_ctim.tv_sec) * 1000000000 + info.st_ctim.tv_nsec,
                      static_cast<std::int64_t>(info.st_mtim.tv_sec) * 1000000000 + info.st_mtim.tv_nsec};
}

void PosixFileSystem::RenameDurably(const std::string& from, const std::string& to) {
  const Place source = Locate(from);
  const Place target = Locate(to);
  Move(source, target);
  // A rename is an entry of each folder: both folders go to the disk, the
  // very folders the rename acted in.
  const auto sync = [](const Place& place) {
    UniqueFd opened;
    int folder = place.folder.get();
    const std::string name = FolderOf(place.path);
    if (!place.confined()) {
      opened = UniqueFd(::open(name.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
      if (!opened.valid()) ThrowErrno("open folder '" + name + "'");
      folder = opened.get();
    }
    if (::fsync(folder) != 0) ThrowErrno("fsync folder '" + name + "'");
    struct stat info {};
    if (::fstat(folder, &info) != 0) ThrowErrno("stat folder '" + name + "'");
    return std::pair(info.st_dev, info.st_ino);
  };
  const auto synced = sync(target);
  struct stat info {};
  const bool same_folder = source.confined()
                               ? ::fstat(source.folder.get(), &info) == 0 &&
                                     std::pair(info.st_dev, info.st_ino) == synced
                               : FolderOf(from) == FolderOf(to);
  if (!same_folder) sync(source);
}

// POSIX has no hidden attribute; a leading dot is already how the staging
// folder is named.
void PosixFileSystem::Hide(const std::string&) {}

// The permission bits only: a set-user-ID or set-group-ID bit of the
// replaced file is never handed to the file that replaces it.
void PosixFileSystem::CopyMode(const std::string& from, const std::string& to) {
  const Place source = Locate(from);
  struct stat info {};
  if (::fstatat(source.at(), source.name.c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0) {
    ThrowErrno("stat '" + from + "'");
  }
  if (S_ISLNK(info.st_mode)) throw SystemError(ELOOP, "stat '" + from + "': a link, not followed");
  const Place target = Locate(to);
  UniqueFd fd(::openat(target.at(), target.name.c_str(), O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC));
  if (!fd.valid()) ThrowErrno("open '" + to + "'");
  if (::fchmod(fd.get(), info.st_mode & 0777) != 0) ThrowErrno("change the mode of '" + to + "'");
}

}  // namespace tuvelu::posix
