/*
 * Works out which bytes of a package a client must fetch, and checks what is later extracted.
 * PlanUpdate compares each entry's digest with the installed file of that name; a match is
 * recorded as reused, anything else adds the entry's extent to the fetch list. MergeSpans and
 * SubtractSpans keep such lists sorted and disjoint, which lets TotalBytes count no byte twice.
 * ExtractVerified holds an entry's inflated bytes against the same digest.
 */
#include "package/update_plan.h"

#include <algorithm>

#include "package/package_signature.h"
#include "platform/file_names.h"

namespace tuvelu {

std::uint64_t TotalBytes(const std::vector<ByteSpan>& spans) {
  std::uint64_t total = 0;
  for (const ByteSpan& span : spans) total += span.size();
  return total;
}

std::uint64_t UpdatePlan::FetchBytes() const { return TotalBytes(fetch); }

// A package of 1000000 bytes gives the tail from 934443 on; one shorter than kTailSize is covered
// whole, as the minimum keeps the start at 0.
ByteSpan PackageTail(std::uint64_t package_size) {
  return {package_size - std::min(package_size, kTailSize), package_size};
}

std::uint64_t DifferentialFetchBytes(const ZipReader& zip, const UpdatePlan& plan) {
  const ByteSpan directory = zip.DirectoryExtent();
  const ByteSpan tail = PackageTail(directory.limit);
  // Tail and directory become one span from the earlier of their starts. Entries lying inside it
  // are taken out of the plan's ranges, or they would be counted twice.
  const ByteSpan held{std::min(tail.start, directory.start), directory.limit};
  return held.size() + TotalBytes(SubtractSpans(plan.fetch, {held}));
}

bool HasEntryDigests(const ZipReader& zip) {
  return std::all_of(zip.entries().begin(), zip.entries().end(),
                     [](const ZipEntry& entry) { return entry.sha256.has_value(); });
}

std::optional<Sha256Digest> DigestOfFile(FileSystem& files, const std::string& path, std::uint64_t size,
                                         SignatureVerifier& crypto) {
  // Any failure, even a file that shrinks while being read, ends as nullopt, so doubt costs a
  // download and not the update.
  try {
    const FileAttributes attributes = files.Attributes(path);
    if (!attributes.exists || attributes.directory || attributes.link) return std::nullopt;
    std::unique_ptr<ReadableFile> file = files.OpenRead(path);
    if (file->Size() != size) return std::nullopt;
    return HashFilePrefix(*file, size, crypto);
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

UpdatePlan PlanUpdate(const ZipReader& zip, const AppDirectory& installed, SignatureVerifier& crypto) {
  UpdatePlan plan;
  std::vector<ByteSpan> fetch;
  for (const ZipEntry& entry : zip.entries()) {
    if (!entry.sha256) throw ZipError("entry '" + entry.name + "' carries no digest");
    if (!SameFileName(entry.name, kVersionFileName) && installed.AppFileExists(entry.name)) {
      const std::string path = installed.AppPath(entry.name);
      // The identity before the read: a change while it is read shows later.
      const std::optional<FileIdentity> identity = [&]() -> std::optional<FileIdentity> {
        try {
          return installed.files().Identity(path);
        } catch (const std::exception&) {
          return std::nullopt;
        }
      }();
      // A nullopt digest cannot equal the entry's, which was found to be set above, so an
      // unreadable file falls through to the fetch.
      if (DigestOfFile(installed.files(), path, entry.uncompressed_size, crypto) == entry.sha256) {
        plan.reused.emplace(entry.name, ReusedFile{entry.uncompressed_size, *entry.sha256, identity});
        continue;
      }
    }
    fetch.push_back(zip.EntryExtent(entry));
  }
  plan.fetch = MergeSpans(std::move(fetch));
  return plan;
}

namespace {

// Hands the bytes on to `out`, if any, hashing them on the way.
class DigestingFile : public WritableFile {
 public:
  DigestingFile(WritableFile* out, SignatureVerifier& crypto) : out_(out), hash_(crypto.StartSha256()) {}
  void Append(std::span<const std::uint8_t> bytes) override {
    hash_->Update(bytes);
    if (out_ != nullptr) out_->Append(bytes);
  }
  // Closing `out` stays with its owner, who may still need it after the digest is checked.
  void Close() override {}
  Sha256Digest Finish() { return hash_->Finish(); }

 private:
  WritableFile* out_;
  std::unique_ptr<Sha256Hash> hash_;
};

}  // namespace

void ExtractVerified(ZipReader& zip, const ZipEntry& entry, WritableFile* out, SignatureVerifier& crypto) {
  if (!entry.sha256) throw ZipError("entry '" + entry.name + "' carries no digest");
  DigestingFile digesting(out, crypto);
  zip.Extract(entry, digesting);
  // The digest is known only after the last byte, so on a mismatch `out` has already received the
  // content and the caller must not use it.
  if (digesting.Finish() != *entry.sha256) {
    throw ZipError("entry '" + entry.name + "' does not match its digest");
  }
}

std::vector<ByteSpan> MergeSpans(std::vector<ByteSpan> spans) {
  std::erase_if(spans, [](const ByteSpan& span) { return span.limit <= span.start; });
  std::sort(spans.begin(), spans.end(),
            [](const ByteSpan& a, const ByteSpan& b) { return a.start < b.start; });
  std::vector<ByteSpan> merged;
  for (const ByteSpan& span : spans) {
    // Touching spans join too: {0, 10} and {10, 20} become {0, 20}. The maximum matters when a
    // span lies inside the one before it.
    if (!merged.empty() && span.start <= merged.back().limit) {
      merged.back().limit = std::max(merged.back().limit, span.limit);
    } else {
      merged.push_back(span);
    }
  }
  return merged;
}

std::vector<ByteSpan> SubtractSpans(const std::vector<ByteSpan>& spans, const std::vector<ByteSpan>& taken) {
  const std::vector<ByteSpan> from = MergeSpans(spans);
  const std::vector<ByteSpan> cut = MergeSpans(taken);
  std::vector<ByteSpan> left;
  std::size_t next_cut = 0;
  for (ByteSpan span : from) {
    while (next_cut < cut.size() && cut[next_cut].limit <= span.start) ++next_cut;
    // Starts again from next_cut for each span, because one cut may reach over several. From {0,
    // 100}, the cuts {20, 30} and {50, 60} leave {0, 20}, {30, 50} and, after the loop, {60, 100}.
    for (std::size_t i = next_cut; i < cut.size() && cut[i].start < span.limit; ++i) {
      if (cut[i].start > span.start) left.push_back({span.start, cut[i].start});
      span.start = std::max(span.start, cut[i].limit);
      if (span.start >= span.limit) break;
    }
    if (span.start < span.limit) left.push_back(span);
  }
  return left;
}

}  // namespace tuvelu
