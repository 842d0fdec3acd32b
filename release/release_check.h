#pragma once

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "release/tool_services.h"

namespace tuvelu::release {

enum class CheckState { kPassed, kFailed, kSkipped };

// One check of a published release, as reported on its own line.
struct CheckReport {
  std::string name;
  CheckState state = CheckState::kSkipped;
  std::string detail;  // what was found
  std::string fix;     // what to change, for a failed check
  std::vector<std::string> warnings;
};

struct CheckRequest {
  std::string server_base;                         // https://HOST[:PORT]
  std::optional<std::string> release_directory;    // pack's OUT: the files that were meant
  std::vector<std::string> installed_versions;     // clients to ask about
  // The publisher's public key clients are built with (DER
  // SubjectPublicKeyInfo), and the file it came from; none: no signature check.
  std::optional<std::vector<std::uint8_t>> public_key;
  std::string public_key_file;
  // Pieces the download keeps in flight at once, as clients built with that
  // many do (1: one after another).
  int parallel_pieces = 1;
  // The authorities the certificate was verified against instead of the
  // system's store (--ca); empty: the system's store.
  std::string ca_file;
};

// The check names, in the order they are reported.
inline constexpr char kConnectionCheck[] = "connection";
inline constexpr char kVersionFileCheck[] = "version file";
inline constexpr char kVersionTextCheck[] = "version text";
inline constexpr char kCacheBustingCheck[] = "cache-busting query";
inline constexpr char kSizeProbeCheck[] = "size probe";
inline constexpr char kPiecesCheck[] = "ranged pieces";
inline constexpr char kPackageCheck[] = "package archive";
inline constexpr char kMainProgramCheck[] = "main program";
inline constexpr char kPackageVersionCheck[] = "package version";
inline constexpr char kPackageSignatureCheck[] = "package signature";
inline constexpr char kReleaseVersionCheck[] = "release ver.info";
inline constexpr char kReleasePackageCheck[] = "release update.zip";
inline constexpr char kInstalledCheckPrefix[] = "installed ";

// Runs the updater's protocol against the server with the updater's own
// request profile and code, and reports each check through `report` as soon
// as it is decided. Returns every report, in order. The package is
// downloaded into a work directory that is removed afterwards; `progress`
// shows the download.
std::vector<CheckReport> CheckRelease(ToolServices& services, const CheckRequest& request,
                                      ProgressLine& progress,
                                      const std::function<void(const CheckReport&)>& report);

}  // namespace tuvelu::release
