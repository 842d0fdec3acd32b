#pragma once

#include "platform/services.h"

namespace tuvelu::win32 {

// Files through the wide-character API; paths arrive as UTF-8. Links (reparse
// points that name another entry: symbolic links, junctions) are acted on
// themselves: opened with FILE_FLAG_OPEN_REPARSE_POINT, never listed into.
class Win32FileSystem final : public FileSystem {
 public:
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

}  // namespace tuvelu::win32
