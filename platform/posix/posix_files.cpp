#include "platform/posix/posix_files.h"

#include <dirent.h>
#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <optional>
#include <cctype>
#include <string_view>
#include <cstring>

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
    } catch (const SystemError&) {
      // The destructor closes without reporting, as the interface says.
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

class DirectoryStream {
 public:
  explicit DirectoryStream(const std::string& path) : dir_(::opendir(path.c_str())) {
    if (dir_ == nullptr) ThrowErrno("open directory '" + path + "'");
  }
  DirectoryStream(const DirectoryStream&) = delete;
  DirectoryStream& operator=(const DirectoryStream&) = delete;
  ~DirectoryStream() { ::closedir(dir_); }
  DIR* get() const { return dir_; }

 private:
  DIR* dir_;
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

}  // namespace

FileAttributes PosixFileSystem::Attributes(const std::string& path) {
  struct stat info {};
  if (::lstat(path.c_str(), &info) != 0) {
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
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
  if (!fd.valid()) ThrowErrno("open '" + path + "'");
  return std::make_unique<PosixReadableFile>(std::move(fd), path);
}

std::unique_ptr<WritableFile> PosixFileSystem::OpenWrite(const std::string& path) {
  const mode_t mode = NamedLikeAProgram(path) ? 0777 : 0666;  // less the umask
  UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, mode));
  if (!fd.valid()) ThrowErrno("create '" + path + "'");
  return std::make_unique<PosixWritableFile>(std::move(fd), path);
}

void PosixFileSystem::Remove(const std::string& path) {
  if (::unlink(path.c_str()) != 0) ThrowErrno("delete '" + path + "'");
}

void PosixFileSystem::Rename(const std::string& from, const std::string& to) {
  const std::string what = "rename '" + from + "' to '" + to + "'";
  if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return;
  if (!FileSystemLacksNoReplaceRename(errno)) ThrowErrno(what);

  // A file system without the no-replace rename: a hard link fails when the
  // target exists, and is as atomic.
  if (::link(from.c_str(), to.c_str()) == 0) {
    if (::unlink(from.c_str()) != 0) {
      int error = errno;
      ::unlink(to.c_str());
      ThrowErrno(what, error);
    }
    return;
  }
  if (errno != EPERM && errno != ENOTSUP && errno != EOPNOTSUPP) ThrowErrno(what);

  // Directories, and file systems without hard links: test, then rename.
  struct stat info {};
  if (::lstat(to.c_str(), &info) == 0) ThrowErrno(what, EEXIST);
  if (::rename(from.c_str(), to.c_str()) != 0) ThrowErrno(what);
}

void PosixFileSystem::MakeDirectory(const std::string& path) {
  if (::mkdir(path.c_str(), 0777) != 0) ThrowErrno("create directory '" + path + "'");
}

void PosixFileSystem::RemoveEmptyDirectory(const std::string& path) {
  if (::rmdir(path.c_str()) != 0) ThrowErrno("remove directory '" + path + "'");
}

namespace {

// Empties the directory open as `directory`, entry by entry relative to it, so
// that no link met on the way is ever followed. Records the first failure.
void RemoveContents(int directory, const std::string& path, std::optional<SystemError>& failure) {
  const int listing = ::dup(directory);
  DIR* stream = listing < 0 ? nullptr : ::fdopendir(listing);
  if (stream == nullptr) {
    if (listing >= 0) ::close(listing);
    if (!failure) failure = SystemError(errno, "list directory '" + path + "': " + std::strerror(errno));
    return;
  }
  std::vector<std::string> names;
  while (const dirent* entry = ::readdir(stream)) {
    const std::string name = entry->d_name;
    if (name != "." && name != "..") names.push_back(name);
  }
  ::closedir(stream);
  for (const std::string& name : names) {
    const std::string child = path + "/" + name;
    struct stat info {};
    int result = ::fstatat(directory, name.c_str(), &info, AT_SYMLINK_NOFOLLOW);
    if (result == 0 && S_ISDIR(info.st_mode)) {
      UniqueFd inner(::openat(directory, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
      if (inner.valid()) RemoveContents(inner.get(), child, failure);
      result = inner.valid() ? ::unlinkat(directory, name.c_str(), AT_REMOVEDIR) : -1;
    } else if (result == 0) {
      result = ::unlinkat(directory, name.c_str(), 0);
    }
    if (result != 0 && errno != ENOENT && !failure) {
      failure = SystemError(errno, "delete '" + child + "': " + std::strerror(errno));
    }
  }
}

}  // namespace

void PosixFileSystem::RemoveTree(const std::string& path) {
  struct stat info {};
  if (::lstat(path.c_str(), &info) != 0) {
    if (errno == ENOENT || errno == ENOTDIR) return;
    ThrowErrno("stat '" + path + "'");
  }
  if (!S_ISDIR(info.st_mode)) {
    if (::unlink(path.c_str()) != 0 && errno != ENOENT) ThrowErrno("delete '" + path + "'");
    return;
  }
  UniqueFd directory(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!directory.valid()) ThrowErrno("open directory '" + path + "'");
  std::optional<SystemError> failure;
  RemoveContents(directory.get(), path, failure);
  directory.Close();
  if (failure) throw *failure;
  if (::rmdir(path.c_str()) != 0) ThrowErrno("remove directory '" + path + "'");
}

// POSIX renames a file whoever holds it open.
void PosixFileSystem::CheckMovable(const std::string& path) {
  struct stat info {};
  if (::lstat(path.c_str(), &info) != 0) ThrowErrno("stat '" + path + "'");
}

std::vector<std::string> PosixFileSystem::List(const std::string& directory) {
  DirectoryStream stream(directory);
  std::vector<std::string> names;
  for (;;) {
    errno = 0;
    const dirent* entry = ::readdir(stream.get());
    if (entry == nullptr) {
      if (errno != 0) ThrowErrno("list directory '" + directory + "'");
      break;
    }
    std::string name = entry->d_name;
    if (name != "." && name != "..") names.push_back(std::move(name));
  }
  return names;
}

void PosixFileSystem::FlushFile(const std::string& path) {
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
  if (!fd.valid()) ThrowErrno("open '" + path + "'");
  if (::fsync(fd.get()) != 0) ThrowErrno("fsync '" + path + "'");
}

void PosixFileSystem::RenameDurably(const std::string& from, const std::string& to) {
  Rename(from, to);
  // A rename is an entry of each folder: both folders go to the disk.
  const auto folder_of = [](const std::string& path) {
    const std::size_t slash = path.find_last_of('/');
    if (slash == std::string::npos) return std::string(".");
    return slash == 0 ? std::string("/") : path.substr(0, slash);
  };
  const std::string from_folder = folder_of(from);
  const std::string to_folder = folder_of(to);
  for (const std::string& folder : {to_folder, from_folder}) {
    UniqueFd fd(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC | O_NOFOLLOW));
    if (!fd.valid()) ThrowErrno("open folder '" + folder + "'");
    if (::fsync(fd.get()) != 0) ThrowErrno("fsync folder '" + folder + "'");
    if (from_folder == to_folder) break;
  }
}

// POSIX has no hidden attribute; a leading dot is already how the staging
// folder is named.
void PosixFileSystem::Hide(const std::string&) {}

}  // namespace tuvelu::posix
