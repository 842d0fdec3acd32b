#pragma once

#include <string>
#include <string_view>

#include "platform/services.h"

namespace tuvelu {

inline constexpr char kAppTitle[] = "Tuvel - Instalador de actualizaciones";
inline constexpr char kVersionFileName[] = "ver.info";
inline constexpr char kMainProgramName[] = "tuvel.exe";
// The package is expanded here first, on the application directory's volume,
// so that placing a file is a rename.
inline constexpr char kStagingDirectoryName[] = ".tuvelu-staging";
// The downloaded package itself, deleted once it is installed: no entry may
// take its name.
inline constexpr char kPackageFileName[] = "update.zip";
// A build with a publisher's key keeps here the highest version it has
// installed, so that an older package is never installed again; no failure
// exit removes it, and no entry may take its name.
inline constexpr char kHighestVersionFileName[] = ".tuvelu-highest";
// A build that continues downloads cut short keeps the package's bytes
// received so far here, each at its own offset, and a record of which they
// are beside them; no entry may take either name.
inline constexpr char kKeptPackageName[] = ".tuvelu-download";
inline constexpr char kKeptRecordName[] = ".tuvelu-download.record";

// The files of the application directory, reached by name.
class AppDirectory {
 public:
  AppDirectory(FileSystem& files, std::string path, char separator);

  // The directory's path, a separator only when the path does not already end
  // with one, then the name.
  std::string AppPath(std::string_view name) const;
  // An existing ordinary file: a directory, a link, or a hidden or system file
  // counts as absent.
  bool AppFileExists(std::string_view name) const;
  // Any existing file whatever its attributes; a directory or a link is not a
  // file.
  bool FileExists(std::string_view name) const;
  // Deletes the file when AppFileExists; a failed deletion raises.
  void DeleteAppFile(std::string_view name) const;

  const std::string& path() const { return path_; }
  char separator() const { return separator_; }
  FileSystem& files() const { return files_; }

 private:
  FileSystem& files_;
  std::string path_;
  char separator_;
};

}  // namespace tuvelu
