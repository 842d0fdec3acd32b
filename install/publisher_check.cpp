/*
 * Accepts a package in three steps that build on each other: its signature is verified with the
 * built-in key, its version file is matched with the run's remote version, and that version is
 * held against the installed record; a step that throws ends the check.
 */
#include "install/publisher_check.h"

#include "package/entry_names.h"
#include "package/package_signature.h"
#include "package/package_version.h"
#include "package/update_plan.h"
#include "package/zip_reader.h"
#include "install/version_record.h"
#include "platform/key_encoding.h"

namespace tuvelu {
namespace {

void CheckPackageVersion(RunContext& run, ReadableFile& package, SignatureVersion signature) {
  if (run.remote_version.empty()) {
    throw SignatureError("no remote version to compare the package's version with");
  }
  ZipReader zip(package, [&run](std::string_view bytes) {
    return run.platform.system.DecodeOemText(bytes);
  });
  const ZipEntry* version_entry = nullptr;
  try {
    version_entry = FindVersionEntry(zip);
  } catch (const ZipError& error) {
    throw SignatureError(error.what());
  }
  if (version_entry == nullptr) throw SignatureError("the package holds no version file");
  // The version file's bytes must pass their own digest check before the comparison below relies
  // on them; other signature versions skip this step.
  if (signature == SignatureVersion::kDirectory) {
    if (!HasEntryDigests(zip)) {
      throw SignatureError("an entry of a package signed with version 2 carries no digest");
    }
    try {
      ExtractVerified(zip, *version_entry, nullptr, run.platform.crypto);
    } catch (const ZipError& error) {
      throw SignatureError(error.what());
    }
  }
  if (!PackageInstallsVersion(zip, *version_entry, run.platform.system, run.remote_version)) {
    throw SignatureError("the package's version is not the offered version");
  }
}

}  // namespace

std::optional<SignatureVersion> CheckPublisherSignature(RunContext& run, ReadableFile& package) {
  // Without a key the version and record checks are skipped too, so an empty remote version raises
  // nothing here.
  if (run.package_public_key.empty()) return std::nullopt;
  const std::optional<Bytes> public_key = PemToDer(run.package_public_key, "PUBLIC KEY");
  if (!public_key) throw SignatureError("the built-in public key is not a PEM public key");
  const SignatureVersion version = VerifyPackageSignature(package, run.platform.crypto, *public_key);
  CheckPackageVersion(run, package, version);
  // Comes last because the package's version is now known to match remote_version, so testing that
  // string tests the package itself.
  RefuseVersionBelowRecord(run.app, run.remote_version);
  return version;
}

}  // namespace tuvelu
