/*
 * Turns bare file names into paths under one application directory and asks the file system about
 * them. Deletion goes through the stricter of the two existence checks, so a folder, a link, or a
 * hidden or system file stays in place.
 */
#include "driver/app_directory.h"

namespace tuvelu {

AppDirectory::AppDirectory(FileSystem& files, std::string path, char separator)
    : files_(files), path_(std::move(path)), separator_(separator) {}

std::string AppDirectory::AppPath(std::string_view name) const {
  std::string full = path_;
  // "/app" and "/app/" both give "/app/ver.info"; an empty path gives "/ver.info".
  if (full.empty() || full.back() != separator_) full += separator_;
  full += name;
  return full;
}

bool AppDirectory::AppFileExists(std::string_view name) const {
  const FileAttributes attributes = files_.Attributes(AppPath(name));
  return attributes.exists && !attributes.directory && !attributes.hidden && !attributes.system &&
         !attributes.link;
}

// Unlike AppFileExists, this also accepts hidden and system files.
bool AppDirectory::FileExists(std::string_view name) const {
  const FileAttributes attributes = files_.Attributes(AppPath(name));
  return attributes.exists && !attributes.directory && !attributes.link;
}

void AppDirectory::DeleteAppFile(std::string_view name) const {
  if (AppFileExists(name)) files_.Remove(AppPath(name));
}

}  // namespace tuvelu
