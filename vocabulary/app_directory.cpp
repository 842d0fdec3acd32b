/*
 * Turns bare names into paths under one directory and asks the file system for attributes afresh
 * on each check, keeping no answers of its own.
 */
#include "vocabulary/app_directory.h"

#include "vocabulary/path_join.h"

namespace tuvelu {

AppDirectory::AppDirectory(FileSystem& files, std::string path, char separator)
    : files_(files), path_(std::move(path)), separator_(separator) {}

std::string AppDirectory::AppPath(std::string_view name) const {
  return JoinPath(path_, name, separator_);
}

bool AppDirectory::AppFileExists(std::string_view name) const {
  const FileAttributes attributes = files_.Attributes(AppPath(name));
  return attributes.exists && !attributes.directory && !attributes.hidden && !attributes.system &&
         !attributes.link;
}

bool AppDirectory::FileExists(std::string_view name) const {
  const FileAttributes attributes = files_.Attributes(AppPath(name));
  return attributes.exists && !attributes.directory && !attributes.link;
}

// A hidden, system or linked file stays in place and no error is raised, because the check counts
// it as absent.
void AppDirectory::DeleteAppFile(std::string_view name) const {
  if (AppFileExists(name)) files_.Remove(AppPath(name));
}

}  // namespace tuvelu
