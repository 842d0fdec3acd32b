#pragma once

#include <string>
#include <vector>

#include "platform/services.h"
#include "platform/win32/handles.h"

namespace tuvelu::win32 {

// Files through the wide-character API; paths arrive as UTF-8. Links (reparse
// points that name another entry: symbolic links, junctions) are acted on
// themselves: opened with FILE_FLAG_OPEN_REPARSE_POINT, never listed into.
//
// Every full path is reached in its long form (\\?\C:\... or
// \\?\UNC\server\share\...), so that no path fails for passing MAX_PATH;
// relative paths are taken as given.
//
// Confinement. Given the folder it is confined to (the updater's
// application directory), the file system opens that folder and each folder
// of a path below it, in turn, as a handle that refuses a link (opened with
// FILE_FLAG_OPEN_REPARSE_POINT | FILE_FLAG_BACKUP_SEMANTICS, its attributes
// and reparse tag read from the handle) and that shares no deletion, and
// holds them all while the call acts: so no folder on the way is a link, and
// none can be renamed away or swapped for a link until the call is over.
class Win32FileSystem final : public FileSystem {
 public:
  // Confined to nothing: every path as given (in its long form).
  Win32FileSystem() = default;
  // Confined to `folder`, a full path.
  explicit Win32FileSystem(const std::string& folder);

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

 private:
  std::unique_ptr<WritableFile> OpenForWriting(const std::string& path, unsigned long disposition, bool sparse);
  // A path in its long form, with the folders on its way below the confined
  // folder held open.
  struct Held {
    std::vector<FileHandle> folders;
    std::wstring path;
  };
  // `whole_path_is_folder`: the last component is held too, as a folder.
  Held Hold(const std::string& path, bool whole_path_is_folder = false) const;

  std::wstring root_;  // long form, no trailing separator; empty: confined to nothing
};

// The long form of a full path (\\?\ or \\?\UNC\); a relative path, or
// one already in that form, unchanged.
std::wstring LongPath(const std::wstring& path);

}  // namespace tuvelu::win32
