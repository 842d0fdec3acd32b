#include "release/release_pack.h"

#include <algorithm>
#include <limits>

#include "package/entry_names.h"
#include "package/package_signature.h"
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
    throw PackRefusal(reason + ".");
  }
  if (!disagreement.empty()) result.warnings.push_back(disagreement + ".");
}

// The top-level names of the directory, each a plain file, in byte order.
std::vector<std::string> ReleaseFiles(FileSystem& files, char separator, const std::string& directory) {
  const FileAttributes attributes = files.Attributes(directory);
  if (!attributes.exists) throw PackRefusal(directory + " does not exist.");
  if (!attributes.directory) throw PackRefusal(directory + " is not a folder.");
  std::vector<std::string> names = files.List(directory);
  std::sort(names.begin(), names.end());
  for (const std::string& name : names) {
    const FileAttributes entry = files.Attributes(JoinPath(directory, name, separator));
    if (entry.link) {
      throw PackRefusal(JoinPath(directory, name, separator) +
                        " is a link: a package holds plain files; put the file itself into the "
                        "folder.");
    }
    if (entry.directory) {
      throw PackRefusal(JoinPath(directory, name, separator) +
                        " is a folder: a package holds plain files at its top level only, each "
                        "installed under its own name into the application directory.");
    }
    if (!entry.exists || entry.system) {
      throw PackRefusal(JoinPath(directory, name, separator) + " is not a plain file.");
    }
  }
  return names;
}

void Replace(FileSystem& files, const std::string& from, const std::string& to) {
  if (files.Attributes(to).exists) files.Remove(to);
  files.Rename(from, to);
}

}  // namespace

PackResult PackRelease(FileSystem& files, char separator, const PackRequest& request) {
  PackResult result;
  CheckVersion(request, result);
  std::vector<std::string> names = ReleaseFiles(files, separator, request.directory);

  if (std::none_of(names.begin(), names.end(),
                   [](const std::string& name) { return SameFileName(name, kMainProgramName); })) {
    throw PackRefusal(request.directory + " holds no " + kMainProgramName +
                      ": clients start it after the installation, and a client without it "
                      "installs the package at every start.");
  }
  const auto version_file = std::find_if(names.begin(), names.end(), [](const std::string& name) {
    return SameFileName(name, kVersionFileName);
  });
  if (version_file != names.end()) {
    const std::string path = JoinPath(request.directory, *version_file, separator);
    const std::string start = ReadStart(files, path, request.version.size() + 1);
    if (FirstLine(start) != request.version) {
      throw PackRefusal(path + " does not start with the line " + Quoted(request.version) +
                        " (it starts with " + Quoted(FirstLine(start)) +
                        "): its first line becomes the installed version, and a client whose "
                        "version differs from the published one installs the package at every "
                        "start. Remove it to have it made, or correct it.");
    }
  } else {
    names.push_back(kVersionFileName);
    std::sort(names.begin(), names.end());
    result.version_file_added = true;
  }

  std::vector<ZipEntry> entries(names.size());
  for (std::size_t i = 0; i < names.size(); ++i) entries[i].name = names[i];
  try {
    CheckEntryNames(entries);
  } catch (const ZipError& error) {
    std::string reason = error.what();
    if (reason.starts_with("zip: ")) reason.erase(0, 5);
    throw PackRefusal(request.directory + " holds a file that clients would refuse to install: " +
                      reason + ".");
  }

  const FileAttributes out = files.Attributes(request.out);
  if (!out.exists) {
    files.MakeDirectory(request.out);
  } else if (!out.directory) {
    throw PackRefusal(request.out + " is not a folder.");
  }
  const std::string package_path = JoinPath(request.out, kPackageFileName, separator);
  const std::string version_path = JoinPath(request.out, kVersionFileName, separator);
  const std::string package_part = package_path + kPartSuffix;
  const std::string version_part = version_path + kPartSuffix;
  // A signed package is written unsigned first, then copied with its signature.
  const std::string unsigned_part = package_path + ".unsigned" + kPartSuffix;
  const std::string& archive_part = request.signing != nullptr ? unsigned_part : package_part;
  const std::span version_bytes(reinterpret_cast<const std::uint8_t*>(request.version.data()),
                                request.version.size());
  try {
    std::unique_ptr<WritableFile> package = files.OpenWrite(archive_part);
    ZipWriter writer(*package);
    for (const std::string& name : names) {
      if (result.version_file_added && name == kVersionFileName) {
        writer.AddEntry(name, version_bytes);
      } else {
        std::unique_ptr<ReadableFile> source = files.OpenRead(JoinPath(request.directory, name, separator));
        writer.AddEntry(name, *source);
      }
    }
    result.package_size = writer.Finish();
    package->Close();
    package.reset();
    if (request.signing != nullptr) {
      std::unique_ptr<ReadableFile> archive = files.OpenRead(unsigned_part);
      std::unique_ptr<WritableFile> signed_package = files.OpenWrite(package_part);
      result.package_size = WriteSignedPackage(*archive, *signed_package, request.signing->crypto,
                                               request.signing->signer,
                                               request.signing->private_key);
      signed_package->Close();
      signed_package.reset();
      archive.reset();
      files.Remove(unsigned_part);
    }
    // Clients count the package's size in a signed 32-bit number.
    if (result.package_size > static_cast<std::uint64_t>(std::numeric_limits<std::int32_t>::max())) {
      throw PackRefusal("the package would be " + std::to_string(result.package_size) +
                        " bytes; clients download at most 2147483647.");
    }
  } catch (...) {
    for (const std::string& part : {unsigned_part, package_part}) {
      if (files.Attributes(part).exists) files.Remove(part);
    }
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

  std::unique_ptr<WritableFile> version = files.OpenWrite(version_part);
  version->Append(version_bytes);
  version->Close();
  version.reset();
  Replace(files, package_part, package_path);
  Replace(files, version_part, version_path);
  result.entries = std::move(names);
  return result;
}

}  // namespace tuvelu::release
