#include "transfer/differential_download.h"

#include <algorithm>
#include <charconv>
#include <cstring>
#include <optional>
#include <stdexcept>

#include "package/package_signature.h"
#include "package/update_plan.h"
#include "package/zip_reader.h"
#include "transfer/http_fields.h"
#include "transfer/parallel_download.h"
#include "transfer/request_profile.h"
#include "platform/key_encoding.h"
#include "transfer/transfer.h"
#include "vocabulary/ignoring_errors.h"

namespace tuvelu {
namespace {

constexpr std::string_view kRecordHeader = "tuvelu download 1";
constexpr std::string_view kRecordEnd = "end";
// A record longer than this is not one this updater wrote.
constexpr std::size_t kLargestRecord = 1 << 20;

// Which package the kept bytes belong to.
struct PackageMark {
  std::int64_t size = 0;
  Sha256Digest tail_sha256{};
  bool operator==(const PackageMark&) const = default;
};

struct KeptDownload {
  PackageMark mark;
  std::vector<ByteSpan> complete;  // merged
  void Add(const ByteSpan& span) {
    complete.push_back(span);
    complete = MergeSpans(std::move(complete));
  }
};

// A read before the bytes at hand: the directory begins before the tail.
class OutsideTail : public std::runtime_error {
 public:
  explicit OutsideTail(std::uint64_t offset) : std::runtime_error("outside the tail"), offset_(offset) {}
  std::uint64_t offset() const { return offset_; }

 private:
  std::uint64_t offset_;
};

// The package as far as its last bytes are at hand: enough for its central
// directory, never for its entries.
class TailView final : public ReadableFile {
 public:
  TailView(std::uint64_t size, std::uint64_t start, std::vector<std::uint8_t> bytes)
      : size_(size), start_(start), bytes_(std::move(bytes)) {}
  std::uint64_t Size() override { return size_; }
  std::size_t ReadAt(std::uint64_t offset, std::span<std::uint8_t> buffer) override {
    if (offset < start_) throw OutsideTail(offset);
    if (offset >= size_) return 0;
    const auto count = static_cast<std::size_t>(std::min<std::uint64_t>(buffer.size(), size_ - offset));
    std::memcpy(buffer.data(), bytes_.data() + (offset - start_), count);
    return count;
  }
  // The bytes just before those at hand.
  void Prepend(std::uint64_t start, const std::vector<std::uint8_t>& bytes) {
    bytes_.insert(bytes_.begin(), bytes.begin(), bytes.end());
    start_ = start;
  }
  std::uint64_t start() const { return start_; }
  const std::vector<std::uint8_t>& bytes() const { return bytes_; }

 private:
  std::uint64_t size_;
  std::uint64_t start_;
  std::vector<std::uint8_t> bytes_;
};

// Bytes from `base` on, written at their offsets into memory.
class MemoryFile final : public WritableFile {
 public:
  MemoryFile(std::uint64_t base, std::size_t size) : base_(base), bytes_(size) {}
  void Append(std::span<const std::uint8_t>) override { throw SystemError(50, "appending to memory"); }
  void WriteAt(std::uint64_t offset, std::span<const std::uint8_t> bytes) override {
    if (offset < base_ || offset - base_ + bytes.size() > bytes_.size()) {
      throw SystemError(kRunErrorNumber, "bytes outside the range asked for");
    }
    std::copy(bytes.begin(), bytes.end(), bytes_.begin() + static_cast<std::ptrdiff_t>(offset - base_));
  }
  void Close() override {}
  const std::vector<std::uint8_t>& bytes() const { return bytes_; }

 private:
  std::uint64_t base_;
  std::vector<std::uint8_t> bytes_;
};

// The package cannot be fetched in part: the whole of it is, from the first
// byte, as the default download fetches it.
class NoPlan : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

std::string HexOf(const Sha256Digest& digest) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string text;
  for (const std::uint8_t byte : digest) {
    text += kDigits[byte >> 4];
    text += kDigits[byte & 0xF];
  }
  return text;
}

std::optional<std::uint64_t> NumberOf(std::string_view text) {
  std::uint64_t value = 0;
  if (text.empty() || text.size() > 20) return std::nullopt;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

std::string RecordText(const KeptDownload& kept) {
  std::string text = std::string(kRecordHeader) + "\n";
  text += std::to_string(kept.mark.size) + " " + HexOf(kept.mark.tail_sha256) + "\n";
  for (const ByteSpan& span : kept.complete) {
    text += std::to_string(span.start) + " " + std::to_string(span.limit) + "\n";
  }
  text += std::string(kRecordEnd) + "\n";
  return text;
}

// Nullopt for anything that is not a whole record this updater wrote (cut
// short, zero-filled after a power cut, another format).
std::optional<KeptDownload> ParseRecord(std::string_view text) {
  std::vector<std::string_view> lines;
  while (!text.empty()) {
    const std::size_t end = text.find('\n');
    if (end == std::string_view::npos) return std::nullopt;
    lines.push_back(text.substr(0, end));
    text.remove_prefix(end + 1);
  }
  if (lines.size() < 3 || lines.front() != kRecordHeader || lines.back() != kRecordEnd) return std::nullopt;
  KeptDownload kept;
  const std::string_view mark = lines[1];
  const std::size_t blank = mark.find(' ');
  if (blank == std::string_view::npos || mark.size() - blank - 1 != 2 * kSha256Size) return std::nullopt;
  const std::optional<std::uint64_t> size = NumberOf(mark.substr(0, blank));
  if (!size || *size > 0x7FFFFFFF) return std::nullopt;
  kept.mark.size = static_cast<std::int64_t>(*size);
  const std::string_view hex = mark.substr(blank + 1);
  if (hex.find_first_not_of("0123456789abcdef") != std::string_view::npos) return std::nullopt;
  for (std::size_t i = 0; i < kSha256Size; ++i) {
    unsigned value = 0;
    std::from_chars(hex.data() + 2 * i, hex.data() + 2 * i + 2, value, 16);
    kept.mark.tail_sha256[i] = static_cast<std::uint8_t>(value);
  }
  for (std::size_t i = 2; i + 1 < lines.size(); ++i) {
    const std::size_t gap = lines[i].find(' ');
    if (gap == std::string_view::npos) return std::nullopt;
    const std::optional<std::uint64_t> start = NumberOf(lines[i].substr(0, gap));
    const std::optional<std::uint64_t> limit = NumberOf(lines[i].substr(gap + 1));
    if (!start || !limit || *start >= *limit || *limit > *size) return std::nullopt;
    kept.complete.push_back({*start, *limit});
  }
  return kept;
}

// The kept bytes of an earlier run and the record of what they are.
class KeptFiles {
 public:
  explicit KeptFiles(RunContext& run)
      : run_(run),
        files_(run.platform.files),
        package_(run.app.AppPath(kKeptPackageName)),
        record_(run.app.AppPath(kKeptRecordName)),
        record_draft_(run.app.AppPath(std::string(kKeptRecordName) + ".new")) {}

  // The record, or (a run that ended between writing a draft and renaming
  // it) its whole draft; nullopt when neither is one, or the kept bytes are
  // not a plain file.
  std::optional<KeptDownload> Read() const {
    const FileAttributes bytes = files_.Attributes(package_);
    if (!bytes.exists || bytes.directory || bytes.link) return std::nullopt;
    for (const std::string& path : {record_, record_draft_}) {
      std::optional<KeptDownload> kept;
      IgnoringErrors([&] { kept = ParseRecord(ReadSmallFile(path)); });
      if (kept) return kept;
    }
    return std::nullopt;
  }

  // Written whole aside, then renamed over the record. Not flushed: after a
  // power cut the record may be older than the bytes, or the bytes than the
  // record, and nothing kept is trusted before its entry verifies.
  void Write(const KeptDownload& kept) const {
    const std::string text = RecordText(kept);
    IgnoringErrors([&] { files_.Remove(record_draft_); });
    {
      std::unique_ptr<WritableFile> draft = files_.OpenWrite(record_draft_);
      draft->Append(std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
      draft->Close();
    }
    if (files_.Attributes(record_).exists) files_.Remove(record_);
    files_.Rename(record_draft_, record_);
    IgnoringErrors([&] { files_.Hide(record_); });
  }

  // Nothing kept: the record first, so that no record describes other bytes.
  void Discard() const { RemoveWhereThere({record_, record_draft_, package_}); }

  std::unique_ptr<WritableFile> OpenBytes() const { return files_.OpenToContinue(package_); }
  std::unique_ptr<ReadableFile> ReadBytes() const { return files_.OpenRead(package_); }

  // The kept bytes become the package to install; the record goes after.
  void BecomePackage() const {
    run_.app.DeleteAppFile(kPackageFileName);
    files_.Rename(package_, run_.app.AppPath(kPackageFileName));
    RemoveWhereThere({record_, record_draft_});
  }

 private:
  // What cannot be removed stays: a record that no longer matches is never
  // trusted, and kept bytes are checked before they count.
  void RemoveWhereThere(std::initializer_list<std::string> paths) const {
    for (const std::string& path : paths) {
      IgnoringErrors([&] {
        if (files_.Attributes(path).exists) files_.Remove(path);
      });
    }
  }

  std::string ReadSmallFile(const std::string& path) const {
    std::unique_ptr<ReadableFile> file = files_.OpenRead(path);
    const std::uint64_t size = file->Size();
    if (size > kLargestRecord) return {};
    std::string text(static_cast<std::size_t>(size), '\0');
    const std::size_t read =
        file->ReadAt(0, std::span(reinterpret_cast<std::uint8_t*>(text.data()), text.size()));
    text.resize(read);
    return text;
  }

  RunContext& run_;
  FileSystem& files_;
  std::string package_;
  std::string record_;
  std::string record_draft_;
};

// Bytes start..limit-1 in one request, with the pieces' attempts. Raises
// NoPlan for an answer that says the server does not send ranges; nullopt
// when every attempt failed otherwise.
std::optional<std::vector<std::uint8_t>> FetchOneRange(RunContext& run, HttpBatch& batch, const std::string& url,
                                                       ByteSpan span, std::int64_t total_size) {
  const auto start = static_cast<std::int64_t>(span.start);
  const auto end = static_cast<std::int64_t>(span.limit) - 1;
  for (int attempt = 1; attempt <= kAttempts; ++attempt) {
    batch.Start(0, UpdateRequestProfile(),
                BuildUpdateRequest("GET", url, "bytes=" + std::to_string(start) + "-" + std::to_string(end),
                                   static_cast<std::size_t>(span.size()), ConnectionUse::kKeepOpen),
                PauseBeforeAttempt(attempt));
    HttpCompletion done = batch.WaitForOne();
    if (done.response && done.response->status == 200) throw NoPlan("the server answers a range whole");
    if (done.response && IsWholeRangeFrom(done.response->status, done.response->body.size(),
                                          done.response->content_range, start, end, total_size)) {
      return std::move(done.response->body);
    }
    run.window.SetStatusText(kDownloadRetryStatus);
    run.window.PumpMessages();
  }
  return std::nullopt;
}

// Whether a build with a publisher's key can trust the directory: only a
// signature over the directory itself lets it, before the entries are here.
// A directory signed otherwise, or not by the publisher, is left to the
// installation to refuse, with the whole package.
bool DirectorySignatureVerifies(RunContext& run, TailView& tail) {
  if (run.package_public_key.empty()) return true;
  const std::optional<Bytes> public_key = PemToDer(run.package_public_key, "PUBLIC KEY");
  if (!public_key) return false;
  try {
    return ReadPackageSignature(tail).version == SignatureVersion::kDirectory &&
           VerifyPackageSignature(tail, run.platform.crypto, *public_key) == SignatureVersion::kDirectory;
  } catch (const SignatureError&) {
    return false;
  } catch (const OutsideTail&) {
    return false;
  }
}

enum class Outcome { kDone, kFailed, kWholePackage };

Outcome FetchChanged(RunContext& run, const std::string& url, std::int32_t total_size) {
  const std::size_t slots = static_cast<std::size_t>(std::max(run.parallel.count, 1));
  std::unique_ptr<HttpBatch> batch = run.platform.http.StartBatch(slots);
  const auto size = static_cast<std::uint64_t>(total_size);
  const ByteSpan tail_span = PackageTail(size);
  std::optional<std::vector<std::uint8_t>> tail_bytes = FetchOneRange(run, *batch, url, tail_span, total_size);
  if (!tail_bytes) return Outcome::kFailed;

  std::unique_ptr<Sha256Hash> hash = run.platform.crypto.StartSha256();
  hash->Update(*tail_bytes);
  const PackageMark mark{total_size, hash->Finish()};
  TailView tail(size, tail_span.start, std::move(*tail_bytes));

  // Names as the installation will read them.
  const LegacyNameDecoder decode = [&run](std::string_view name) { return run.platform.system.DecodeOemText(name); };
  // The directory may begin before the tail: its first bytes then come in a
  // second request (in pieces).
  std::optional<ZipReader> zip;
  try {
    try {
      zip.emplace(tail, decode);
    } catch (const OutsideTail& outside) {
      MemoryFile directory(outside.offset(), static_cast<std::size_t>(tail.start() - outside.offset()));
      if (!FetchSpans(run, *batch, slots, url, {{outside.offset(), tail.start()}}, directory, PieceOfPackage(total_size),
                      {}, false)) {
        return Outcome::kFailed;
      }
      tail.Prepend(outside.offset(), directory.bytes());
      zip.emplace(tail, decode);
    }
  } catch (const OutsideTail&) {
    throw NoPlan("the directory reaches before its own offset");
  } catch (const ZipError& error) {
    throw NoPlan(error.what());
  }
  if (!HasEntryDigests(*zip)) throw NoPlan("the package carries no entry digests");
  if (!DirectorySignatureVerifies(run, tail)) throw NoPlan("no signature over the directory");

  const KeptFiles kept_files(run);
  KeptDownload kept{mark, {}};
  bool continued = false;
  if (const std::optional<KeptDownload> earlier = kept_files.Read(); earlier && earlier->mark == mark) {
    kept.complete = MergeSpans(earlier->complete);
    continued = true;
  } else {
    kept_files.Discard();
  }
  const UpdatePlan plan = PlanUpdate(*zip, run.app, run.platform.crypto);
  zip.reset();

  // Fetches what `spans` holds that the kept bytes do not, recording each
  // piece as it is written.
  const auto fetch = [&](const std::vector<ByteSpan>& spans) {
    std::unique_ptr<WritableFile> bytes = kept_files.OpenBytes();
    const std::vector<ByteSpan> missing = SubtractSpans(spans, kept.complete);
    run.window.SetProgressRange(static_cast<std::int32_t>(std::max<std::uint64_t>(TotalBytes(missing), 1)));
    const bool complete = FetchSpans(run, *batch, slots, url, missing, *bytes, PieceOfPackage(total_size),
                                     [&](const ByteSpan& piece) {
                                       kept.Add(piece);
                                       kept_files.Write(kept);
                                     });
    bytes->Close();
    return complete;
  };
  // Every entry to install checked against its digest before the bytes
  // count as the package: kept bytes of an earlier run, or bytes of a
  // package replaced meanwhile, are caught here. The extents of those that
  // fail.
  const auto failing_entries = [&] {
    std::vector<ByteSpan> failing;
    std::unique_ptr<ReadableFile> assembled = kept_files.ReadBytes();
    ZipReader whole(*assembled, decode);
    for (const ZipEntry& entry : whole.entries()) {
      if (plan.reused.count(entry.name) != 0) continue;
      run.window.PumpMessages();
      try {
        ExtractVerified(whole, entry, nullptr, run.platform.crypto);
      } catch (const ZipError&) {
        failing.push_back(whole.EntryExtent(entry));
      }
    }
    return failing;
  };

  {
    std::unique_ptr<WritableFile> bytes = kept_files.OpenBytes();
    bytes->WriteAt(tail.start(), tail.bytes());
    bytes->Close();
  }
  kept.Add({tail.start(), size});
  kept_files.Write(kept);
  if (!fetch(plan.fetch)) return Outcome::kFailed;
  std::vector<ByteSpan> failing = failing_entries();
  if (!failing.empty() && continued) {
    // Kept bytes that no longer hold what arrived (lost in a power cut,
    // changed since): those entries once more, from the server.
    kept.complete = SubtractSpans(kept.complete, failing);
    kept_files.Write(kept);
    if (!fetch(failing)) return Outcome::kFailed;
    failing = failing_entries();
  }
  if (!failing.empty()) throw NoPlan("an entry does not match its digest");
  batch.reset();
  kept_files.BecomePackage();
  run.reused = plan.reused;
  return Outcome::kDone;
}

}  // namespace

bool DownloadDifferentially(RunContext& run, const std::string& url, std::int32_t total_size) {
  run.reused.clear();
  Outcome outcome = Outcome::kWholePackage;
  try {
    outcome = FetchChanged(run, url, total_size);
  } catch (const std::exception&) {
    // A package that cannot be planned, and kept bytes that cannot be
    // written or read (held by another program, made read-only): a failure
    // exit leaves them as they are, so an error here would end every start
    // that finds them the same way.
    outcome = Outcome::kWholePackage;
  }
  if (outcome == Outcome::kDone) return true;
  // A download cut short keeps what it received for the next start.
  if (outcome == Outcome::kFailed) return false;
  KeptFiles(run).Discard();
  run.reused.clear();
  return FetchWholePackage(run, url, total_size);
}

}  // namespace tuvelu
