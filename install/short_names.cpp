/*
 * Finds names that reach a file only through its short alias: a lookup succeeds, yet the folder's
 * listing lacks the name.
 */
#include "install/short_names.h"

#include <algorithm>
#include <optional>
#include <string>

#include "package/entry_names.h"

namespace tuvelu {

void CheckShortNameAliases(const AppDirectory& app, const std::vector<JournalEntry>& entries) {
  FileSystem& files = app.files();
  std::optional<std::vector<std::string>> own_names;  // listed once, where needed
  for (const JournalEntry& entry : entries) {
    // A name nothing answers to is skipped, since placing it displaces no file.
    if (!LooksLikeShortName(entry.name) || !files.Attributes(app.AppPath(entry.name)).exists) continue;
    if (!own_names) own_names = files.List(app.path());
    // With "registro-de-cambios.txt" on disk, "REGIST~1.TXT" passes the lookup but matches no
    // listed name, so own is false.
    const bool own = std::any_of(own_names->begin(), own_names->end(),
                                 [&](const std::string& name) { return SameFileName(name, entry.name); });
    if (!own) throw RunError("\"" + entry.name + "\" is the short name of another file");
  }
}

}  // namespace tuvelu
