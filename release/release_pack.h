#pragma once

#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "package/zip_reader.h"
#include "platform/services.h"
#include "platform/signing.h"
#include "vocabulary/app_directory.h"

namespace tuvelu::release {

// A release that must not be made, with the reason and what to change.
class PackRefusal : public std::runtime_error {
 public:
  explicit PackRefusal(const std::string& reason) : std::runtime_error(reason) {}
};

// What signs the package: the publisher's private key (DER PKCS#8) and the
// platform's cryptography.
struct PackSigning {
  std::vector<std::uint8_t> private_key;
  SignatureVerifier& crypto;
  SignatureMaker& signer;
};

struct PackRequest {
  std::string directory;  // the release's files, top level only
  std::string version;
  std::string out;        // receives update.zip and ver.info
  std::optional<std::string> previous;
  const PackSigning* signing = nullptr;  // none: the package is not signed
  // The previous release's files as clients have them installed: what a
  // differential client with them fetches of the new package is reported.
  std::optional<std::string> previous_directory{};
};

// What a differential client with a release installed fetches of a package.
struct DifferentialFigure {
  std::uint64_t fetch_bytes = 0;
  std::size_t reused_entries = 0;
  std::uint64_t package_size = 0;
  std::size_t entries = 0;
};
// From the updater's own plan (package/update_plan.h).
DifferentialFigure MeasureDifferentialFetch(const ZipReader& zip, const AppDirectory& installed,
                                            SignatureVerifier& crypto);
// "a differential client with FOLDER installed fetches N of S bytes, reusing
// R of E entries": what pack --previous and check --from say.
std::string DescribeDifferentialFetch(const std::string& folder, const DifferentialFigure& figure);

struct PackResult {
  std::vector<std::string> entries;  // in archive order
  bool version_file_added = false;   // the directory had no ver.info
  std::uint64_t package_size = 0;
  std::vector<std::string> warnings;
  std::optional<DifferentialFigure> from_previous;  // with previous_directory
};

// Makes the folder and each missing folder above it; returns those it made,
// the outermost first. A path that exists and is not a folder raises
// PackRefusal.
std::vector<std::string> MakeDirectories(FileSystem& files, const std::string& path, char separator);

// Makes OUT/update.zip and OUT/ver.info from the directory, or refuses with
// PackRefusal before writing anything the updater would refuse or choke on.
// The same files and version always give the same bytes; every entry carries
// its SHA-256, hashed with `crypto`. Errors of the file system raise
// SystemError.
PackResult PackRelease(FileSystem& files, SignatureVerifier& crypto, char separator,
                       const PackRequest& request);

}  // namespace tuvelu::release
