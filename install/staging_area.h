#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "vocabulary/path_join.h"
#include "vocabulary/run_context.h"

namespace tuvelu {

// The installation's own folder in the application directory, on its volume,
// so that every move is a rename:
//   new/NAME   the package's files, expanded and checked in full
//   old/NAME   the files the placement moved out of the way
//   journal    the names to place, in order; written once the package is
//              staged whole, it says a placement may be under way
// Which names are placed shows in the folders themselves: a name whose new
// file is no longer staged has been placed.
class StagingArea {
 public:
  explicit StagingArea(const AppDirectory& app)
      : files_(app.files()), path_(app.AppPath(kStagingDirectoryName)), separator_(app.separator()) {}

  std::string NewPath(std::string_view name) const { return Join(Join(path_, "new"), name); }
  std::string OldPath(std::string_view name) const { return Join(Join(path_, "old"), name); }
  std::string JournalPath() const { return Join(path_, "journal"); }

  bool Exists() const { return files_.Attributes(path_).exists; }
  bool HasJournal() const {
    const FileAttributes attributes = files_.Attributes(JournalPath());
    return attributes.exists && !attributes.directory && !attributes.link;
  }

  void Create() {
    files_.MakeDirectory(path_);
    files_.MakeDirectory(Join(path_, "new"));
    files_.MakeDirectory(Join(path_, "old"));
  }

  // Written aside and renamed into place, so a journal is whole or absent.
  void WriteJournal(const std::vector<std::string>& names);

  // The names of a journal; a journal that is not one the installer wrote
  // raises, and its names are plain names of the application directory.
  std::vector<std::string> ReadJournal() const;

  // The journal goes first: a staging area without one holds nothing to place.
  void Remove() {
    if (HasJournal()) files_.Remove(JournalPath());
    files_.RemoveTree(path_);
  }

 private:
  std::string Join(const std::string& folder, std::string_view name) const {
    return JoinPath(folder, name, separator_);
  }

  FileSystem& files_;
  std::string path_;
  char separator_;
};

// Reads and checks the whole package into the staging area. Returns the
// names in the order they are to be placed: the version file last, so that
// it only changes once every other file is new.
std::vector<std::string> StagePackage(RunContext& run, StagingArea& staging);

}  // namespace tuvelu
