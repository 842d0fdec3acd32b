#pragma once

// Files of the application directory on a POSIX file system.
//
// Attribute mapping: a regular file or a directory exists as itself, a symbolic
// link as a link (never what it points at); any other kind of entry (FIFO,
// socket, device) reports `system`, so the run treats it
// as absent, as it does a system file on Windows (reading a FIFO would block
// the run for good). POSIX has no hidden attribute: a leading dot means
// nothing here. `read_only` is set when the entry has no write permission bit.
//
// A file created under a name ending in ".exe" (any case) gets execute
// permission (less the umask), as Windows runs a file by its name: so an
// installed main program can be started. CopyMode carries a replaced file's
// permissions over to the file that replaces it.
//
// Confinement. The file system may be given a folder it is confined to (the
// updater gives its application directory, as the system reports it). Every
// path below that folder is walked component by component from descriptors
// opened with O_NOFOLLOW | O_DIRECTORY, and the call acts relative to the
// last folder's descriptor (openat, renameat2, unlinkat, fstatat with
// AT_SYMLINK_NOFOLLOW): a link at any component, planted or swapped in while
// a call goes on, is never followed, and a folder renamed away meanwhile is
// acted on where it now is, never through a name that leads elsewhere. Names
// there meet files as on Windows: a name that differs only by case (over all
// of Unicode, SameFileName) from an existing entry names that entry. Paths
// elsewhere (the release tool's own arguments, which may be links on purpose)
// are taken as given, only their last component never followed.

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/posix/posix_error.h"
#include "platform/services.h"

namespace tuvelu::posix {

class PosixFileSystem : public FileSystem {
 public:
  // Confined to nothing: every path as given.
  PosixFileSystem();
  // Confined to `folder`, a full path (links in it are the system's own and
  // followed; below it none is).
  explicit PosixFileSystem(std::string folder);
  ~PosixFileSystem() override;
  PosixFileSystem(const PosixFileSystem&) = delete;
  PosixFileSystem& operator=(const PosixFileSystem&) = delete;

  // Bytes a writable file gathers before it writes them out. An append at
  // least this large (a downloaded piece, an extracted block) goes straight
  // to the file: gathering it would only copy it and hold it in memory.
  static constexpr std::size_t kWriteBufferSize = 64 * 1024;

  FileAttributes Attributes(const std::string& path) override;
  std::unique_ptr<ReadableFile> OpenRead(const std::string& path) override;
  std::unique_ptr<WritableFile> OpenWrite(const std::string& path) override;
  std::unique_ptr<WritableFile> CreateNew(const std::string& path) override;
  std::unique_ptr<WritableFile> OpenToContinue(const std::string& path) override;
  void Remove(const std::string& path) override;
  void Rename(const std::string& from, const std::string& to) override;
  void MakeDirectory(const std::string& path) override;
  void RemoveEmptyDirectory(const std::string& path) override;
  std::vector<std::string> List(const std::string& directory) override;
  void RemoveTree(const std::string& path) override;
  void CheckMovable(const std::string& path) override;
  void FlushFile(const std::string& path) override;
  void FlushDirectory(const std::string& path) override;
  std::optional<FileIdentity> Identity(const std::string& path) override;
  void RenameDurably(const std::string& from, const std::string& to) override;
  void Hide(const std::string& path) override;
  void CopyMode(const std::string& from, const std::string& to) override;

  // The path of the entry that `path` names, with each component below the
  // confined folder spelled as it is on disk: "…/TUVEL.EXE" for "…/tuvel.exe"
  // where only the former exists. For a program that a path started from
  // another process must reach by its exact name. A path with no entry
  // comes back as given.
  std::string PathOnDisk(const std::string& path) const;

  // An entry named relative to an open folder (internal).
  struct Place;

 private:
  class NameIndex;
  // The part of `path` below the confined folder; nothing when the path is
  // not below it.
  std::optional<std::string_view> Below(const std::string& path) const;
  // Opens the folders of the path one by one, refusing links.
  Place Locate(const std::string& path) const;
  // The folder itself, open for reading: below the confined folder without
  // following a link at any component; raises when it cannot be opened.
  UniqueFd OpenFolder(const std::string& path) const;
  // Creates the file, or opens it with `flags` (O_TRUNC, O_EXCL) added.
  std::unique_ptr<WritableFile> OpenForWriting(const std::string& path, int flags);
  void Move(const Place& from, const Place& to);
  // Keep the index of names in step with this file system's own changes.
  void Removed(const Place& place, const std::string& name);
  void Added(const Place& place, const std::string& name);

  std::string root_;  // empty: confined to nothing
  std::unique_ptr<NameIndex> names_;
};

}  // namespace tuvelu::posix
