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
  // The highest version ever published: clients built with a key keep the
  // highest they installed and refuse a package that sorts before it.
  std::optional<std::string> highest_published;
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
  // An application directory as a client has it (--from DIR): how much a
  // differential client with those files fetches of the package.
  std::optional<std::string> installed_directory;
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
inline constexpr char kDifferentialCheck[] = "differential";
inline constexpr char kReleaseVersionCheck[] = "release ver.info";
inline constexpr char kReleasePackageCheck[] = "release update.zip";
inline constexpr char kInstalledCheckPrefix[] = "installed ";
inline constexpr char kHighestCheck[] = "highest published";

// What a check found: every report, in order, the version the server
// offers, and whether the server holds the new package but not yet its
// ver.info (the state between the two uploads).
struct CheckOutcome {
  std::vector<CheckReport> reports;
  std::string served_version;
  bool between_uploads = false;
};

// The last line of a check and its exit status: ready (0) only where every
// check passed and so the line's claim holds for every client it names.
struct CheckVerdict {
  int exit_status = 0;
  std::string summary;
};
CheckVerdict Verdict(const CheckRequest& request, const CheckOutcome& outcome);

// Runs the updater's protocol against the server with the updater's own
// request profile and code, and reports each check through `report` as soon
// as it is decided. The package is
// downloaded into a work directory that is removed afterwards; `progress`
// shows the download.
CheckOutcome CheckRelease(ToolServices& services, const CheckRequest& request,
                          ProgressLine& progress,
                          const std::function<void(const CheckReport&)>& report);

}  // namespace tuvelu::release
