#pragma once

#include <string>
#include <string_view>

namespace tuvelu {

// A folder's path, a separator only when the path does not already end with
// one, then the name: how every file of a folder is reached.
inline std::string JoinPath(std::string_view folder, std::string_view name, char separator) {
  std::string path;
  path.reserve(folder.size() + 1 + name.size());
  path += folder;
  if (path.empty() || path.back() != separator) path += separator;
  path += name;
  return path;
}

}  // namespace tuvelu
