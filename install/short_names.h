#pragma once

#include <vector>

#include "install/staging_area.h"

namespace tuvelu {

// On a volume that makes short (8.3) names, a long-named file also answers to
// one ("registro-de-cambios.txt" to "REGIST~1.TXT"). A package name shaped
// like a short name that reaches a file whose own name is another would move
// that file aside and install over it: the file of another name, perhaps a
// user's, would go with the staging area. Raises RunError, before the
// journal, for the first such name; a name that is its file's own name (one
// a listing of the folder shows) is replaced as any other.
void CheckShortNameAliases(const AppDirectory& app, const std::vector<JournalEntry>& entries);

}  // namespace tuvelu
