#include "release/release_pack.h"

#include <algorithm>
#include <limits>
#include <map>

#include "package/entry_names.h"
#include "package/package_signature.h"
#include "package/update_plan.h"
#include "package/zip_writer.h"
#include "release/version_text.h"
#include "vocabulary/app_directory.h"
#include "vocabulary/path_join.h"
#include "vocabulary/version_order.h"

namespace tuvelu::release {
namespace {

constexpr char kPartSuffix[] = ".part";

// The first bytes of a file, at most `count` of them.
std::string ReadStart(FileSystem& files, const std::string& path, std::size_t count) {
  std::unique_ptr<ReadableFile> file = files.OpenRead(path);
  std::string bytes(static_cast<std::size_t>(std::min<std::uint64_t>(file->Size(), count)), '\0');
  const std::size_t got = file->ReadAt(
      0, std::span(reinterpret_cast<std::uint8_t*>(bytes.data()), bytes.size()));
  bytes.resize(got);
  return bytes;
}

void CheckVersion(const PackRequest& request, PackResult& result) {
  if (const std::string problem = VersionProblem(request.version); !problem.empty()) {
    throw PackRefusal("the version " + Quoted(request.version) + " cannot be published: " +
                      problem + ".");
  }
  if (!request.previous) return;
  const std::string& previous = *request.previous;
  const std::string disagreement = OrderDisagreement(request.version, previous);
  if (!SortsAfter(request.version, previous)) {
    std::string reason = "the version " + Quoted(request.version) +
                         " does not sort after the previous version " + Quoted(previous) +
                         " as text, so clients at " + Quoted(previous) + " would not be offered it";
    if (!disagreement.empty()) reason += " (" + disagreement + ")";
    throw PackRefusal(reason + "; publish a version that sorts after it, such as " +
                      VersionsAfter(previous) + ".");
  }
  if (!disagreement.empty()) result.warnings.push_back(disagreement + ".");
}

// ZIP without its 64-bit extension: an entry's sizes and offsets are 32-bit
// numbers, and the archive holds fewer than 65535 entries.
constexpr std::uint64_t kLargestEntry = 0xFFFFFFFEull;
constexpr std::size_t kMostEntries = 65534;

// The top-level names of the directory, in byte order. Every problem with a
// file is added to `problems`: a link, a folder, anything but a plain file, a
// file that cannot be read or is too large for a package.
std::vector<std::string> ReleaseFiles(FileSystem& files, char separator, const std::string& directory,
                                      std::vector<std::string>& problems) {
  const FileAttributes attributes = files.Attributes(directory);
  if (!attributes.exists) throw PackRefusal(directory + " does not exist.");
  if (!attributes.directory || attributes.link) throw PackRefusal(directory + " is not a folder.");
  std::vector<std::string> names = files.List(directory);
  std::sort(names.begin(), names.end());
  for (const std::string& name : names) {
    const std::string path = JoinPath(directory, name, separator);
    const FileAttributes entry = files.Attributes(path);
    if (entry.link) {
      problems.push_back(path + " is a link: a package holds plain files; put the file itself "
                                "into the folder");
      continue;
    }
    if (entry.directory) {
      problems.push_back(path + " is a folder: a package holds plain files at its top level "
                                "only, each installed under its own name into the application "
                                "directory");
      continue;
    }
    if (!entry.exists || entry.system) {
      problems.push_back(path + " is not a plain file");
      continue;
    }
    try {
      std::unique_ptr<ReadableFile> file = files.OpenRead(path);
      std::uint8_t first[1];
      const std::uint64_t size = file->Size();
      if (size > 0) file->ReadAt(0, first);
      if (size > kLargestEntry) {
        problems.push_back(path + " has " + std::to_string(size) +
                           " bytes: a package entry holds less than 4 GiB, and a package less "
                           "than 2 GiB");
      }
    } catch (const SystemError& error) {
      problems.push_back(path + " cannot be read: " + error.what());
    }
  }
  return names;
}

// Each name clients would refuse, twins named together.
void CheckNames(const std::vector<std::string>& names, std::vector<std::string>& problems) {
  std::map<std::u16string, std::string> seen;
  for (const std::string& name : names) {
    std::string problem = EntryNameProblem(name);
    if (problem.empty() && (SameFileName(name, kStagingDirectoryName) ||
                            SameFileName(name, kPackageFileName) ||
                            SameFileName(name, kHighestVersionFileName))) {
      problem = "name used by the installer";
    }
    if (!problem.empty()) {
      problems.push_back("entry \"" + name + "\" refused: " + problem);
      continue;
    }
    const auto [twin, added] = seen.emplace(FileNameKey(name), name);
    if (!added) {
      problems.push_back("\"" + twin->second + "\" and \"" + name +
                         "\" are one file on Windows, which compares names without regard to "
                         "case; keep one of them");
    }
  }
  if (!problems.empty()) return;
  // The installer's own check, word for word, in case the two ever differ.
  std::vector<ZipEntry> entries(names.size());
  for (std::size_t i = 0; i < names.size(); ++i) entries[i].name = names[i];
  try {
    CheckEntryNames(entries);
  } catch (const ZipError& error) {
    std::string reason = error.what();
    if (reason.starts_with("zip: ")) reason.erase(0, 5);
    problems.push_back(reason);
  }
}

void Replace(FileSystem& files, const std::string& from, const std::string& to) {
  if (files.Attributes(to).exists) files.Remove(to);
  files.Rename(from, to);
}

}  // namespace

std::vector<std::string> MakeDirectories(FileSystem& files, const std::string& path, char separator) {
  std::vector<std::string> missing;
  std::string current = path;
  while (!current.empty() && (current.back() == separator || current.back() == '/')) current.pop_back();
  while (!current.empty()) {
    const FileAttributes attributes = files.Attributes(current);
    if (attributes.exists) {
      if (!attributes.directory) throw PackRefusal(current + " is not a folder.");
      break;
    }
    missing.push_back(current);
    const std::size_t cut = current.find_last_of(separator == '/' ? std::string("/") : std::string("/") + separator);
    if (cut == std::string::npos) break;
    current.erase(cut);
    if (!current.empty() && current.back() == ':') break;  // a drive: there
  }
  std::reverse(missing.begin(), missing.end());
  std::vector<std::string> made;
  for (const std::string& folder : missing) {
    files.MakeDirectory(folder);
    made.push_back(folder);
  }
  return made;
}

namespace {

// The names the package will hold, in archive order, ver.info among them;
// refuses with every problem of the folder at once.
std::vector<std::string> PackageNames(FileSystem& files, char separator, const PackRequest& request,
                                      PackResult& result) {
  std::vector<std::string> problems;
  std::vector<std::string> names = ReleaseFiles(files, separator, request.directory, problems);

  if (std::none_of(names.begin(), names.end(),
                   [](const std::string& name) { return SameFileName(name, kMainProgramName); })) {
    problems.push_back(request.directory + " holds no " + kMainProgramName +
                       ": clients start it after the installation, and a client without it "
                       "installs the package at every start");
  }
  const auto version_file = std::find_if(names.begin(), names.end(), [](const std::string& name) {
    return SameFileName(name, kVersionFileName);
  });
  if (version_file != names.end()) {
    const std::string path = JoinPath(request.directory, *version_file, separator);
    try {
      const std::string start = ReadStart(files, path, request.version.size() + 1);
      if (FirstLine(start) != request.version) {
        problems.push_back(path + " does not start with the line " + Quoted(request.version) +
                           " (it starts with " + Quoted(FirstLine(start)) +
                           "): its first line becomes the installed version, and a client whose "
                           "version differs from the published one installs the package at "
                           "every start. Remove it to have it made, or correct it");
      }
    } catch (const SystemError&) {
      // Already reported as unreadable.
    }
  } else {
    names.push_back(kVersionFileName);
    std::sort(names.begin(), names.end());
    result.version_file_added = true;
  }
  if (names.size() > kMostEntries) {
    problems.push_back(request.directory + " holds " + std::to_string(names.size()) +
                       " files with ver.info: a package holds at most " +
                       std::to_string(kMostEntries));
  }
  CheckNames(names, problems);
  for (const std::string& name : names) {
    if (std::string warning = ShortNameWarning(name); !warning.empty()) result.warnings.push_back(warning + ".");
  }
  if (problems.size() == 1) throw PackRefusal(problems.front() + ".");
  if (!problems.empty()) {
    std::string reason = std::to_string(problems.size()) + " problems, nothing written:";
    for (const std::string& problem : problems) reason += "\n  - " + problem;
    throw PackRefusal(reason);
  }
  return names;
}

// The package's bytes into `archive_part`, then, when signed, with the
// signature into `package_part`; returns the package's size.
std::uint64_t WritePackageParts(FileSystem& files, SignatureVerifier& crypto, char separator,
                                const PackRequest& request,
                                const std::vector<std::string>& names, bool version_file_added,
                                const std::string& unsigned_part, const std::string& package_part) {
  const std::string& archive_part = request.signing != nullptr ? unsigned_part : package_part;
  std::unique_ptr<WritableFile> package = files.OpenWrite(archive_part);
  ZipWriter writer(*package, crypto);
  for (const std::string& name : names) {
    if (version_file_added && name == kVersionFileName) {
      writer.AddEntry(name, std::span(reinterpret_cast<const std::uint8_t*>(request.version.data()),
                                      request.version.size()));
    } else {
      std::unique_ptr<ReadableFile> source = files.OpenRead(JoinPath(request.directory, name, separator));
      writer.AddEntry(name, *source);
    }
  }
  std::uint64_t size = writer.Finish();
  package->Close();
  package.reset();
  if (request.signing != nullptr) {
    std::unique_ptr<ReadableFile> archive = files.OpenRead(unsigned_part);
    std::unique_ptr<WritableFile> signed_package = files.OpenWrite(package_part);
    size = WriteSignedPackage(*archive, *signed_package, request.signing->crypto,
                              request.signing->signer, request.signing->private_key,
                              SignatureVersion::kDirectory);
    signed_package->Close();
    signed_package.reset();
    archive.reset();
    files.Remove(unsigned_part);
  }
  return size;
}

// A failure while writing, as the refusal it is; anything else as it came.
[[noreturn]] void RethrowAsRefusal() {
  try {
    throw;
  } catch (const ZipError& error) {
    std::string reason = error.what();
    if (reason.starts_with("zip: ")) reason.erase(0, 5);
    throw PackRefusal("the package cannot be written: " + reason + ".");
  } catch (const SignatureError& error) {
    std::string reason = error.what();
    if (reason.starts_with("signature: ")) reason.erase(0, 11);
    throw PackRefusal("the package cannot be signed: " + reason + ".");
  }
}

}  // namespace

PackResult PackRelease(FileSystem& files, SignatureVerifier& crypto, char separator,
                       const PackRequest& request) {
  PackResult result;
  CheckVersion(request, result);
  std::vector<std::string> names = PackageNames(files, separator, request, result);

  const FileAttributes out = files.Attributes(request.out);
  std::vector<std::string> made;  // folders made here, the deepest last
  if (!out.exists) {
    made = MakeDirectories(files, request.out, separator);
  } else if (!out.directory) {
    throw PackRefusal(request.out + " is not a folder.");
  }
  const std::string package_path = JoinPath(request.out, kPackageFileName, separator);
  const std::string version_path = JoinPath(request.out, kVersionFileName, separator);
  const std::string package_part = package_path + kPartSuffix;
  const std::string version_part = version_path + kPartSuffix;
  // A signed package is written unsigned first, then copied with its signature.
  const std::string unsigned_part = package_path + ".unsigned" + kPartSuffix;
  try {
    result.package_size = WritePackageParts(files, crypto, separator, request, names,
                                            result.version_file_added, unsigned_part, package_part);
    // Clients count the package's size in a signed 32-bit number.
    if (result.package_size > static_cast<std::uint64_t>(std::numeric_limits<std::int32_t>::max())) {
      throw PackRefusal("the package would be " + std::to_string(result.package_size) +
                        " bytes; clients download at most 2147483647.");
    }
    std::unique_ptr<WritableFile> version = files.OpenWrite(version_part);
    version->Append(std::span(reinterpret_cast<const std::uint8_t*>(request.version.data()),
                              request.version.size()));
    version->Close();
    version.reset();
    Replace(files, package_part, package_path);
    Replace(files, version_part, version_path);
  } catch (...) {
    // Nothing is left behind: no part file, no folder made here.
    for (const std::string& part : {unsigned_part, package_part, version_part}) {
      try {
        if (files.Attributes(part).exists) files.Remove(part);
      } catch (const std::exception&) {
      }
    }
    for (auto folder = made.rbegin(); folder != made.rend(); ++folder) {
      try {
        files.RemoveEmptyDirectory(*folder);
      } catch (const std::exception&) {
      }
    }
    RethrowAsRefusal();
  }

  if (request.previous_directory) {
    std::unique_ptr<ReadableFile> package = files.OpenRead(package_path);
    const ZipReader zip(*package);
    const AppDirectory previous(files, *request.previous_directory, separator);
    result.from_previous = MeasureDifferentialFetch(zip, previous, crypto);
  }
  result.entries = std::move(names);
  return result;
}

DifferentialFigure MeasureDifferentialFetch(const ZipReader& zip, const AppDirectory& installed,
                                            SignatureVerifier& crypto) {
  const UpdatePlan plan = PlanUpdate(zip, installed, crypto);
  return {DifferentialFetchBytes(zip, plan), plan.reused.size(), zip.DirectoryExtent().limit, zip.entries().size()};
}

std::string DescribeDifferentialFetch(const std::string& folder, const DifferentialFigure& figure) {
  return "a differential client with " + folder + " installed fetches " + std::to_string(figure.fetch_bytes) +
         " of " + std::to_string(figure.package_size) + " bytes, reusing " + std::to_string(figure.reused_entries) +
         " of " + std::to_string(figure.entries) + " entries";
}

}  // namespace tuvelu::release
