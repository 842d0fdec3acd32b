// The download that fetches only the entries that changed and continues a
// download cut short: what it asks the server for, what it leaves in place,
// when it falls back to the whole package, and what a kill, a failure or a
// power cut in the middle leaves for the next start.

#include <algorithm>
#include <map>
#include <string>
#include <vector>

#include "package/package_signature.h"
#include "package/update_plan.h"
#include "platform/key_encoding.h"
#include "platform/posix/posix_crypto.h"
#include "package/zip_reader.h"
#include "transfer/differential_download.h"
#include "unit/test_support.h"
#include "vectors/signature_vectors.h"

namespace tuvelu::testing {
namespace {

constexpr std::uint64_t kPiece = 524288;

// The release before and the release offered: the main program and one data
// file changed, the rest as installed.
const std::vector<TestEntry> kOldRelease = {
    {"tuvel.exe", PatternBytes(300000) + "old", true},
    {"datos.bin", PatternBytes(1300000), false},
    {"ayuda.txt", "Ayuda de Tuvel", false},
    {"grande.bin", std::string(900000, 'g') + PatternBytes(700000), false},
};
const std::vector<TestEntry> kNewRelease = {
    {"tuvel.exe", PatternBytes(300000) + "new", true},
    {"datos.bin", PatternBytes(1300000), false},
    {"ayuda.txt", "Ayuda de Tuvel", false},
    {"grande.bin", std::string(900000, 'G') + PatternBytes(700000), false},
    {"ver.info", "2.0", false},
};

std::string Range(const ByteSpan& span) {
  return "bytes=" + std::to_string(span.start) + "-" + std::to_string(span.limit - 1);
}

// The range arithmetic a resumed download rests on: what is still missing
// is what the plan needs less what was kept.
TEST(ByteSpanTest, MergesAndSubtractsRanges) {
  using Spans = std::vector<ByteSpan>;
  struct Row {
    Spans spans;
    Spans taken;
    Spans merged;  // MergeSpans(spans)
    Spans left;    // SubtractSpans(spans, taken)
  };
  const Row rows[] = {
      {{}, {{0, 10}}, {}, {}},
      {{{10, 20}}, {}, {{10, 20}}, {{10, 20}}},
      {{{20, 30}, {0, 10}, {10, 15}, {5, 5}}, {}, {{0, 15}, {20, 30}}, {{0, 15}, {20, 30}}},
      {{{0, 100}}, {{10, 20}, {30, 40}}, {{0, 100}}, {{0, 10}, {20, 30}, {40, 100}}},
      {{{0, 100}}, {{0, 100}}, {{0, 100}}, {}},
      {{{10, 20}, {30, 40}}, {{15, 35}}, {{10, 20}, {30, 40}}, {{10, 15}, {35, 40}}},
      {{{10, 20}}, {{0, 5}, {25, 30}}, {{10, 20}}, {{10, 20}}},
      {{{10, 20}, {20, 30}}, {{0, 12}, {28, 99}}, {{10, 30}}, {{12, 28}}},
  };
  for (const Row& row : rows) {
    EXPECT_EQ(MergeSpans(row.spans), row.merged);
    EXPECT_EQ(SubtractSpans(row.spans, row.taken), row.left);
  }
}

class DifferentialTest : public RunTest {
 protected:
  void SetUp() override {
    Serve();
    Offer(kNewRelease);
  }

  void Offer(const std::vector<TestEntry>& release, bool digests = true) {
    release_ = release;
    server.package = BuildZip(release, digests);
  }
  void Install(const std::vector<TestEntry>& release) {
    for (const TestEntry& entry : release) fake.PutFile(entry.name, entry.content);
    fake.PutFile("ver.info", "1.0");
  }

  RunOutcome RunDifferential() {
    fake.requests.clear();
    Platform platform = fake.platform();
    return UpdateRun(platform, kServerBase, public_key_, {}, DifferentialDownload{&DownloadDifferentially});
  }

  // The package signed as `pack --sign` signs it, and a build with the key.
  void SignPackage(SignatureVersion version) {
    class Output final : public WritableFile {
     public:
      explicit Output(std::string& bytes) : bytes_(bytes) {}
      void Append(std::span<const std::uint8_t> bytes) override { bytes_.append(bytes.begin(), bytes.end()); }
      void Close() override {}

     private:
      std::string& bytes_;
    };
    const std::string archive = server.package;
    SpanFile source(std::span(reinterpret_cast<const std::uint8_t*>(archive.data()), archive.size()));
    server.package.clear();
    Output out(server.package);
    posix::OpensslSigner signer;
    WriteSignedPackage(source, out, fake.crypto, signer, *PemToDer(test_vectors::kPrivateKeyPem, "PRIVATE KEY"),
                       version);
    public_key_ = test_vectors::kPublicKeyPem;
  }

  // The package's tail, then the bytes of the named entries (neighbours
  // merged), in pieces.
  std::vector<std::string> ExpectedRanges(const std::vector<std::string>& fetched) const {
    SpanFile file(std::span(reinterpret_cast<const std::uint8_t*>(server.package.data()), server.package.size()));
    ZipReader zip(file);
    const std::uint64_t size = server.package.size();
    std::vector<std::string> ranges = {Range({size - std::min<std::uint64_t>(size, 65557), size})};
    std::vector<ByteSpan> spans;
    for (const ZipEntry& entry : zip.entries()) {
      if (std::find(fetched.begin(), fetched.end(), entry.name) != fetched.end()) {
        spans.push_back(zip.EntryExtent(entry));
      }
    }
    spans = SubtractSpans(spans, {{size - std::min<std::uint64_t>(size, 65557), size}});
    // Each span in pieces of at most 512 KiB, never across into the next.
    for (const ByteSpan& span : MergeSpans(spans)) {
      for (std::uint64_t start = span.start; start < span.limit; start += kPiece) {
        ranges.push_back(Range({start, std::min(span.limit, start + kPiece)}));
      }
    }
    return ranges;
  }
  std::vector<std::string> PackageRanges() const {
    std::vector<std::string> ranges;
    for (const HttpRequest& request : fake.requests) {
      if (request.method == "GET" && request.url.find("update.zip") != std::string::npos) {
        ranges.push_back(RangeOf(request));
      }
    }
    return ranges;
  }
  std::vector<std::string> WholePackageRanges() const {
    std::vector<std::string> ranges;
    for (std::uint64_t start = 0; start < server.package.size(); start += kPiece) {
      ranges.push_back(Range({start, std::min<std::uint64_t>(start + kPiece, server.package.size())}));
    }
    return ranges;
  }
  // The server answers every attempt at that range with 503.
  void RefuseEveryAttemptAt(const std::string& range) {
    server.fault = [range](const HttpRequest& request, int) -> std::optional<HttpResponse> {
      if (RangeOf(request) != range) return std::nullopt;
      HttpResponse refused;
      refused.status = 503;
      refused.response_arrived = true;
      return refused;
    };
  }
  void ExpectInstalled() const {
    for (const TestEntry& entry : release_) EXPECT_EQ(fake.FileText(entry.name), entry.content) << entry.name;
    for (const char* name : {"update.zip", ".tuvelu-download", ".tuvelu-download.record"}) {
      EXPECT_FALSE(fake.HasFile(name)) << name;
    }
    EXPECT_FALSE(fake.CallsStartingWith("Start normal").empty());
  }

  std::vector<TestEntry> release_;
  std::string public_key_;
};

TEST_F(DifferentialTest, FetchesTheTailAndOnlyTheEntriesThatDiffer) {
  struct Row {
    const char* what;
    std::vector<TestEntry> installed;
    std::vector<std::string> fetched;
  };
  std::vector<TestEntry> touched = kNewRelease;
  touched[2].content = "Ayuda de Tuvel, cambiada a mano";
  const Row rows[] = {
      {"only the version changed", kNewRelease, {"ver.info"}},
      {"two files changed", kOldRelease, {"tuvel.exe", "grande.bin", "ver.info"}},
      {"nothing installed", {}, {"tuvel.exe", "datos.bin", "ayuda.txt", "grande.bin", "ver.info"}},
      {"a file changed by hand", touched, {"ayuda.txt", "ver.info"}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    fake = FakePlatform();
    Serve();
    Install(row.installed);
    std::map<std::string, std::uint64_t> inodes;
    for (const TestEntry& entry : row.installed) inodes[entry.name] = fake.nodes.at(fake.Path(entry.name)).inode;

    ASSERT_EQ(RunDifferential(), kNormalEnd);
    EXPECT_EQ(PackageRanges(), ExpectedRanges(row.fetched));
    ExpectInstalled();
    // What the package leaves as it was is never moved: the same file.
    for (const TestEntry& entry : row.installed) {
      if (std::find(row.fetched.begin(), row.fetched.end(), entry.name) != row.fetched.end()) continue;
      EXPECT_EQ(fake.nodes.at(fake.Path(entry.name)).inode, inodes[entry.name]) << entry.name;
    }
    // Every ranged request keeps its connection and the call's one value.
    for (const HttpRequest& request : fake.requests) {
      EXPECT_EQ(CacheValueOf(request.url), CacheValueOf(fake.requests.front().url));
    }
  }
}

TEST_F(DifferentialTest, FallsBackToTheWholePackageOnceWhenThePackageCannotBePlanned) {
  struct Row {
    const char* what;
    bool digests;
    bool damage_digest;
    bool tail_answered_whole;
  };
  const Row rows[] = {
      {"a package without digests", false, false, false},
      {"a server that answers the tail whole", true, false, true},
      {"an entry that does not match its digest", true, true, false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    fake = FakePlatform();
    Serve();
    Install(kOldRelease);
    Offer(kNewRelease, row.digests);
    if (row.damage_digest) {
      // The bytes arrive whole (their CRC-32 holds) but are not what the
      // directory's digest says.
      std::unique_ptr<Sha256Hash> hash = fake.crypto.StartSha256();
      const std::string& content = kNewRelease[3].content;
      hash->Update(std::span(reinterpret_cast<const std::uint8_t*>(content.data()), content.size()));
      const Sha256Digest digest = hash->Finish();
      const std::size_t at = server.package.find(std::string(digest.begin(), digest.end()));
      ASSERT_NE(at, std::string::npos);
      server.package[at] = static_cast<char>(server.package[at] ^ 1);
    }
    if (row.tail_answered_whole) {
      const std::string tail = ExpectedRanges({}).front();
      server.fault = [this, tail](const HttpRequest& request, int) -> std::optional<HttpResponse> {
        if (request.method != "GET" || RangeOf(request) != tail) return std::nullopt;
        HttpResponse whole;
        whole.status = 200;
        whole.response_arrived = true;
        whole.body.assign(server.package.begin(), server.package.end());
        return whole;
      };
    }
    const RunOutcome outcome = RunDifferential();
    std::vector<std::string> ranges = PackageRanges();
    const std::vector<std::string> whole = WholePackageRanges();
    ASSERT_GE(ranges.size(), whole.size());
    // The whole package, from the first byte, after what was tried.
    EXPECT_EQ(std::vector<std::string>(ranges.end() - static_cast<std::ptrdiff_t>(whole.size()), ranges.end()),
              whole);
    EXPECT_EQ(outcome, kNormalEnd);
    ExpectInstalled();
    EXPECT_FALSE(fake.HasFile(".tuvelu-download"));
  }
}

TEST_F(DifferentialTest, ABuildWithAKeyPlansOnlyFromADirectorySignedByThePublisher) {
  // Where in the package a byte is changed after signing.
  enum class Tamper { kNothing, kDirectoryDigest, kEntryData, kEndRecord };
  struct Row {
    const char* what;
    SignatureVersion version;
    Tamper tamper;
    bool planned;    // only the changed entries fetched, else the whole package
    bool installed;  // else refused, the installed release as it was
  };
  const Row rows[] = {
      {"signed over the directory", SignatureVersion::kDirectory, Tamper::kNothing, true, true},
      {"signed over the whole archive", SignatureVersion::kWholeArchive, Tamper::kNothing, false, true},
      {"a digest changed after signing", SignatureVersion::kDirectory, Tamper::kDirectoryDigest, false, false},
      {"entry data changed after signing", SignatureVersion::kDirectory, Tamper::kEntryData, true, false},
      {"the end record changed after signing", SignatureVersion::kDirectory, Tamper::kEndRecord, false, false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    fake = FakePlatform();
    Serve();
    Install(kOldRelease);
    Offer(kNewRelease);
    SignPackage(row.version);
    const std::vector<std::string> planned = ExpectedRanges({"tuvel.exe", "grande.bin", "ver.info"});
    std::string& package = server.package;
    const std::size_t directory = package.find("PK\x01\x02");
    const std::size_t end_record = package.rfind("PK\x05\x06");
    switch (row.tamper) {
      case Tamper::kNothing:
        break;
      case Tamper::kDirectoryDigest:
        package[package.find("\x74\x75\x20\x00", directory) + 4] ^= 1;
        break;
      case Tamper::kEntryData:
        // Inside the changed, stored data file: its CRC-32 and digest fail.
        package[package.find(std::string(900000, 'G')) + 10] = 'g';
        break;
      case Tamper::kEndRecord:
        package[end_record + 4] ^= 1;  // the number of this disk
        break;
    }
    const RunOutcome outcome = RunDifferential();
    const std::vector<std::string> ranges = PackageRanges();
    if (row.planned) {
      EXPECT_EQ(std::vector<std::string>(ranges.begin(), ranges.begin() + static_cast<std::ptrdiff_t>(std::min(ranges.size(), planned.size()))), planned);
    } else {
      // The tail, then at once the whole package: nothing planned from a
      // directory the publisher did not sign so.
      std::vector<std::string> whole = {planned.front()};
      for (const std::string& range : WholePackageRanges()) whole.push_back(range);
      EXPECT_EQ(ranges, whole);
    }
    if (row.installed) {
      EXPECT_EQ(outcome, kNormalEnd);
      ExpectInstalled();
    } else {
      EXPECT_EQ(outcome, Failure(FailureKind::kFilesFailure));
      for (const TestEntry& entry : kOldRelease) EXPECT_EQ(fake.FileText(entry.name), entry.content) << entry.name;
    }
  }
}

TEST_F(DifferentialTest, AStartAfterAFailedDownloadFetchesOnlyWhatIsMissing) {
  // Nothing installed: every entry is fetched, in several pieces; the third
  // piece after the tail fails all its attempts.
  const std::vector<std::string> all = ExpectedRanges({"tuvel.exe", "datos.bin", "ayuda.txt", "grande.bin", "ver.info"});
  ASSERT_GE(all.size(), 5u);
  RefuseEveryAttemptAt(all[3]);
  ASSERT_EQ(RunDifferential(), Failure(FailureKind::kDownloadFailure));
  EXPECT_FALSE(fake.HasFile("update.zip"));
  EXPECT_TRUE(fake.HasFile(".tuvelu-download"));
  EXPECT_TRUE(fake.HasFile(".tuvelu-download.record"));

  server.fault = nullptr;
  ASSERT_EQ(RunDifferential(), kNormalEnd);
  // The tail again (it says which package this is), then only what the
  // first run did not receive.
  std::vector<std::string> rest = {all[0]};
  rest.insert(rest.end(), all.begin() + 3, all.end());
  EXPECT_EQ(PackageRanges(), rest);
  ExpectInstalled();
}

TEST_F(DifferentialTest, KeptBytesThatChangedSinceAreCaughtAndTheirEntryFetchedAgain) {
  const std::vector<std::string> all = ExpectedRanges({"tuvel.exe", "datos.bin", "ayuda.txt", "grande.bin", "ver.info"});
  RefuseEveryAttemptAt(all[3]);
  ASSERT_EQ(RunDifferential(), Failure(FailureKind::kDownloadFailure));
  // A byte the record says was received is no longer what arrived (a disk
  // that lost it, a program that wrote there).
  auto& kept = fake.nodes.at(fake.Path(".tuvelu-download")).bytes;
  kept[1000] ^= 0x40;

  server.fault = nullptr;
  ASSERT_EQ(RunDifferential(), kNormalEnd);
  // The tail, what the first run did not receive, then the entry the
  // changed byte belongs to (the first: "tuvel.exe") once more.
  std::vector<std::string> expected = {all[0]};
  expected.insert(expected.end(), all.begin() + 3, all.end());
  SpanFile file(std::span(reinterpret_cast<const std::uint8_t*>(server.package.data()), server.package.size()));
  ZipReader zip(file);
  ASSERT_LT(zip.EntryExtent(zip.entries()[0]).limit, kPiece);
  expected.push_back(Range(zip.EntryExtent(zip.entries()[0])));
  EXPECT_EQ(PackageRanges(), expected);
  ExpectInstalled();
}

TEST_F(DifferentialTest, KeptBytesThatCannotBeWrittenAreLeftAndTheWholePackageFetched) {
  // Made read-only, or held open by another program: neither removed nor
  // opened, at every start.
  for (const bool held : {false, true}) {
    SCOPED_TRACE(held ? "held open" : "read-only");
    fake = FakePlatform();
    Serve();
    Install(kOldRelease);
    FakePlatform::Node& kept = fake.PutFile(".tuvelu-download", "kept");
    (held ? kept.locked : kept.read_only) = true;
    ASSERT_EQ(RunDifferential(), kNormalEnd);
    const std::vector<std::string> whole = WholePackageRanges();
    const std::vector<std::string> ranges = PackageRanges();
    ASSERT_GE(ranges.size(), whole.size());
    EXPECT_EQ(std::vector<std::string>(ranges.end() - static_cast<std::ptrdiff_t>(whole.size()), ranges.end()), whole);
    for (const TestEntry& entry : release_) EXPECT_EQ(fake.FileText(entry.name), entry.content) << entry.name;
  }
}

TEST_F(DifferentialTest, KeptBytesOfAnotherPackageAreDiscarded) {
  const std::vector<std::string> all = ExpectedRanges({"tuvel.exe", "datos.bin", "ayuda.txt", "grande.bin", "ver.info"});
  RefuseEveryAttemptAt(all[3]);
  ASSERT_EQ(RunDifferential(), Failure(FailureKind::kDownloadFailure));

  server.fault = nullptr;
  std::vector<TestEntry> newer = kNewRelease;
  newer[0].content = PatternBytes(300000) + "newer";
  newer[4].content = "3.0";
  server.version = "3.0";
  Offer(newer);
  ASSERT_EQ(RunDifferential(), kNormalEnd);
  EXPECT_EQ(PackageRanges(), ExpectedRanges({"tuvel.exe", "datos.bin", "ayuda.txt", "grande.bin", "ver.info"}));
  ExpectInstalled();
}

TEST_F(DifferentialTest, APowerCutWhileTheRecordIsWrittenLeavesAStartThatInstalls) {
  // Every call on the record, at every state a cut there can leave, with
  // lost data zero-filled as a disk without journalled data leaves it.
  for (int cut_at = 1;; ++cut_at) {
    for (std::uint64_t state = 0;; ++state) {
      fake = FakePlatform();
      Serve();
      Install(kOldRelease);
      fake.zero_fill_lost_data = true;
      fake.MakeDurable();
      int seen = 0;
      fake.cut_when = [&](const std::string& call) {
        return call.find(".tuvelu-download.record") != std::string::npos && ++seen == cut_at;
      };
      bool cut = false;
      std::uint64_t states = 0;
      try {
        RunDifferential();
      } catch (const PowerCut&) {
        cut = true;
        states = fake.CrashStates();
        fake.CutPower(std::min(state, states - 1));
      }
      if (!cut) {
        ASSERT_GT(cut_at, 3) << "the record was never written";
        return;
      }
      fake.cut_when = nullptr;
      SCOPED_TRACE("cut at record call " + std::to_string(cut_at) + ", state " + std::to_string(state));
      ASSERT_EQ(RunDifferential(), kNormalEnd);
      ExpectInstalled();
      if (state + 1 >= std::min<std::uint64_t>(states, 8)) break;
    }
  }
}

}  // namespace
}  // namespace tuvelu::testing
