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
// installed main program can be started.

#include <memory>
#include <string>
#include <vector>

#include "platform/services.h"

namespace tuvelu::posix {

class PosixFileSystem : public FileSystem {
 public:
  // Bytes a writable file gathers before it writes them out. An append at
  // least this large (a downloaded piece, an extracted block) goes straight
  // to the file: gathering it would only copy it and hold it in memory.
  static constexpr std::size_t kWriteBufferSize = 64 * 1024;

  FileAttributes Attributes(const std::string& path) override;
  std::unique_ptr<ReadableFile> OpenRead(const std::string& path) override;
  std::unique_ptr<WritableFile> OpenWrite(const std::string& path) override;
  void Remove(const std::string& path) override;
  void Rename(const std::string& from, const std::string& to) override;
  void MakeDirectory(const std::string& path) override;
  void RemoveEmptyDirectory(const std::string& path) override;
  std::vector<std::string> List(const std::string& directory) override;
  void RemoveTree(const std::string& path) override;
  void CheckMovable(const std::string& path) override;
  void FlushFile(const std::string& path) override;
  void RenameDurably(const std::string& from, const std::string& to) override;
  void Hide(const std::string& path) override;
};

}  // namespace tuvelu::posix
