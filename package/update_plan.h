#pragma once

// What a client that has a release installed fetches of a package, planned
// from the package's central directory and its entry digests alone: an entry
// whose name is installed as a plain file with the same size and SHA-256 is
// left as it is; every other entry is fetched as the bytes of its local
// header, data and descriptor, neighbouring entries merged into one range.
// The updater plans its download with it; the release tool says with it how
// much a client would fetch.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "package/zip_reader.h"
#include "vocabulary/app_directory.h"

namespace tuvelu {

// An installed file that the update leaves in place: its content is the
// entry's, checked by SHA-256 when the plan was made, and the identity it had
// then (nullopt where the system cannot tell identities).
struct ReusedFile {
  std::uint64_t size = 0;
  Sha256Digest sha256{};
  std::optional<FileIdentity> identity;
};

struct UpdatePlan {
  std::map<std::string, ReusedFile> reused;  // by entry name
  // Ascending, disjoint, neighbours merged.
  std::vector<ByteSpan> fetch;
  std::uint64_t FetchBytes() const;
};

// A differential download's first request: the package's last
// min(size, kTailSize) bytes, the end record and the longest comment a ZIP
// archive can carry (where a reader looks for the end record), and usually
// the central directory.
inline constexpr std::uint64_t kTailSize = 22 + 0xFFFF;
ByteSpan PackageTail(std::uint64_t package_size);

// Every byte a differential download of the package fetches when it starts
// afresh: the tail, the rest of the central directory where it starts before
// the tail, and the plan's ranges that these do not already hold.
std::uint64_t DifferentialFetchBytes(const ZipReader& zip, const UpdatePlan& plan);

// Whether every entry carries its SHA-256: only such a package can be
// planned, and only its entries checked one by one.
bool HasEntryDigests(const ZipReader& zip);

// The plan against the files installed in `installed`. The version file is
// always fetched (it is small, and the package's own copy is what the
// installation checks the offered version against). The package must have
// every entry's digest (HasEntryDigests); a file that cannot be read counts
// as different.
UpdatePlan PlanUpdate(const ZipReader& zip, const AppDirectory& installed, SignatureVerifier& crypto);

// The SHA-256 of the file at `path` when it is a plain file of `size` bytes,
// else nullopt (also when it cannot be read).
std::optional<Sha256Digest> DigestOfFile(FileSystem& files, const std::string& path, std::uint64_t size,
                                         SignatureVerifier& crypto);

// Extracts the entry into `out` (which may be null: the bytes are only
// checked) and checks them against its local header, size and CRC-32 (the
// reader's own checks) and against its SHA-256. Raises ZipError on any
// mismatch and for an entry without a digest.
void ExtractVerified(ZipReader& zip, const ZipEntry& entry, WritableFile* out, SignatureVerifier& crypto);

// Span arithmetic over byte offsets.
// Sorted, overlapping and touching spans merged, empty ones dropped.
std::vector<ByteSpan> MergeSpans(std::vector<ByteSpan> spans);
// The bytes of `spans` that `taken` does not cover; both merged.
std::vector<ByteSpan> SubtractSpans(const std::vector<ByteSpan>& spans, const std::vector<ByteSpan>& taken);
std::uint64_t TotalBytes(const std::vector<ByteSpan>& spans);

}  // namespace tuvelu
