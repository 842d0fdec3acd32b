// The release tool's rules, against the in-memory platform: what its check
// vouches for and with which exit status, how it retries and judges what a
// server sends, and how its command line refuses what it cannot use before
// any request is made.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <map>

#include "fake/fake_platform.h"
#include "platform/posix/posix_crypto.h"
#include "package/package_signature.h"
#include "package/zip_reader.h"
#include "platform/key_encoding.h"
#include "release/release_pack.h"
#include "release/release_tool.h"
#include "transfer/request_profile.h"
#include "vocabulary/decimal.h"

namespace tuvelu::release {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using tuvelu::testing::FakePlatform;

// Collects what the tool prints so that tests can search it. Text from several runs piles up in
// one object, so a test that runs the tool again first assigns {} to it. Otherwise Line would find
// the report of the earlier run, as it takes the first match.
class CapturedOutput : public TextOutput {
 public:
  void Write(std::string_view text) override { text_ += text; }
  bool IsTerminal() override { return false; }
  const std::string& text() const { return text_; }

 private:
  std::string text_;
};

// MakeFakeWorkDirectory is a free function without access to the fixture, so it reaches the fake
// through this pointer. SetUp sets it for each test before anything runs the tool.
FakePlatform* current_fake = nullptr;

std::string MakeFakeWorkDirectory() {
  // Counts on across all tests of the process, so two runs within one test get different folders
  // (work1, work2) and never see each other's files.
  static int made = 0;
  const std::string name = "work" + std::to_string(++made);
  current_fake->PutDirectory(name);
  return current_fake->Path(name);
}

// A static file server for the two objects, with a hook that may answer a
// request in its place.
struct Site {
  std::string version = "2.0";
  std::string package;
  std::optional<std::string> package_encoding;
  // Asked first for every request. An empty result lets the normal answer below go ahead, so a
  // hook needs to handle only the requests it wants to disturb.
  std::function<std::optional<HttpResponse>(const HttpRequest&)> before;

  HttpResponse Answer(const HttpRequest& request) {
    if (before) {
      if (std::optional<HttpResponse> answer = before(request)) return *answer;
    }
    HttpResponse response;
    response.response_arrived = true;
    // The cache-busting query is cut off before the path is compared, as ends_with would otherwise
    // never match. Without a '?', find gives npos and substr keeps the whole URL.
    const std::string path = request.url.substr(0, request.url.find('?'));
    if (path.ends_with(kVersionObjectPath)) {
      response.status = 200;
      response.body.assign(version.begin(), version.end());
      return response;
    }
    if (!path.ends_with(kPackageObjectPath)) {
      response.status = 404;
      return response;
    }
    // A request for the package must carry a Range header: the parsing below skips the six
    // characters of "bytes=" and throws on an empty string.
    std::string range;
    for (const HttpHeader& header : request.headers) {
      if (header.name == "Range") range = header.value;
    }
    const std::size_t dash = range.find('-');
    const auto first = static_cast<std::size_t>(*ParseDecimal(range.substr(6, dash - 6), 1 << 30));
    // An open range such as "bytes=0-" runs to the last byte of the package. A closed one is cut
    // there, so the last piece may ask for more than is left and still get a correct answer.
    std::size_t last = package.size() - 1;
    if (dash + 1 < range.size()) {
      last = std::min(last, static_cast<std::size_t>(*ParseDecimal(range.substr(dash + 1), 1 << 30)));
    }
    response.status = 206;
    // Both ends of a range are inclusive, hence the + 1: "bytes=0-524287" on a large enough
    // package announces 524288 bytes.
    response.content_length = std::to_string(last - first + 1);
    response.content_range =
        "bytes " + std::to_string(first) + "-" + std::to_string(last) + "/" + std::to_string(package.size());
    response.content_encoding = package_encoding;
    // Other methods than GET receive the same status and headers without a body. The end iterator
    // is one past the last byte, as the range includes it.
    if (request.method == "GET") response.body.assign(package.begin() + first, package.begin() + last + 1);
    return response;
  }
};

// An answer that did arrive, but with nothing except its status. Setting response_arrived keeps it
// apart from a transport failure, which the tests raise as a SystemError instead.
HttpResponse Status(std::int32_t status) {
  HttpResponse response;
  response.response_arrived = true;
  response.status = status;
  return response;
}

// Searches within the URL rather than at its end, because the query follows the object's path.
bool IsVersionRequest(const HttpRequest& request) {
  return request.url.find(kVersionObjectPath) != std::string::npos;
}

class ReleaseToolTest : public ::testing::Test {
 protected:
  void SetUp() override {
    current_fake = &fake_;
    // The handler looks at site_ anew on each request, so a test can replace the package, the
    // version or the hook after SetUp and the next check sees the change.
    fake_.http = [this](const HttpRequest& request) { return site_.Answer(request); };
    site_.package = Pack("2.0");
  }

  // A release packed on the fake disk by the tool's own pack, into "out".
  std::string Pack(const std::string& version, const std::string& out = "out") {
    fake_.PutDirectory("release-" + version);
    fake_.PutFile("release-" + version + "\\tuvel.exe", "MZ " + version);
    // Incompressible, so that the package takes two pieces.
    std::string manual(700000, '\0');
    std::uint32_t state = 2;
    // A linear congruential generator with a fixed seed, so every run packs the same bytes. The
    // unsigned state wraps at 32 bits and its top eight bits make the character. Of the 700000
    // bytes, at least 175712 are left after a first piece of 524288.
    for (char& c : manual) c = static_cast<char>((state = state * 1103515245u + 12345u) >> 24);
    // The version is appended to the manual, so the manuals of two releases differ although the
    // generated part is the same.
    fake_.PutFile("release-" + version + "\\manual.pdf", manual + version);
    PackRequest request{fake_.Path("release-" + version), version, fake_.Path(out), std::nullopt};
    PackRelease(fake_, fake_.crypto, '\\', request);
    return fake_.FileText(out + "\\update.zip");
  }

  // Runs the whole tool in the process with the fake in every system role; only the signer and the
  // cryptography are real. Output is added to out_ and err_ without clearing them.
  int Run(std::vector<std::string> arguments) {
    ToolServices services{fake_, fake_, fake_, fake_.crypto, signer_, out_, err_, MakeFakeWorkDirectory};
    // Records the file given with --ca instead of changing what is trusted, so a test can see
    // which path the tool passed on.
    services.trust_only = [this](const std::string& file) { trusted_ = file; };
    return RunReleaseTool(arguments, services);
  }

  int Check(std::vector<std::string> extra = {}) {
    std::vector<std::string> arguments = {"check", "https://updates.example.com"};
    arguments.insert(arguments.end(), extra.begin(), extra.end());
    return Run(arguments);
  }

  // What a check's line says to fix.
  std::string Fix(const std::string& name) const {
    // Returns only the text after "fix: ", so that an expectation about the advice cannot be met
    // by words of the diagnosis before it. Empty when the check names no fix or has no line.
    const std::string line = Line(name);
    const std::size_t at = line.find("fix: ");
    return at == std::string::npos ? "" : line.substr(at + 5);
  }

  // The report line of one check: "PASS  name ..." and what follows it.
  std::string Line(const std::string& name) const {
    const std::string& text = out_.text();
    for (const char* state : {"PASS  ", "FAIL  ", "SKIP  "}) {
      // The space after the name keeps a check from matching another whose name merely starts with
      // the same letters. At most one state is expected per check; the states are tried in the
      // order listed, not by position in the text.
      const std::size_t at = text.find(std::string(state) + name + " ");
      if (at == std::string::npos) continue;
      // A check's entry can span several lines: those that follow with six spaces of indentation
      // belong to it, such as its warnings. The loop moves the end past each of them and stops at
      // the first line that is not indented so far.
      std::size_t end = text.find('\n', at);
      while (end != std::string::npos && text.compare(end + 1, 6, "      ") == 0) end = text.find('\n', end + 1);
      return text.substr(at, end - at);
    }
    // Gives a readable text instead of an empty one, so that a failed expectation shows which
    // check was not in the report.
    return "(no line for " + name + ")";
  }
  std::string Summary() const {
    // Takes the last "result: " and everything after it, including the final line break, which the
    // exact comparison in the first test counts on.
    const std::size_t at = out_.text().rfind("result: ");
    return at == std::string::npos ? "" : out_.text().substr(at);
  }

  FakePlatform fake_;
  posix::OpensslSigner signer_;
  CapturedOutput out_;
  CapturedOutput err_;
  Site site_;
  std::string trusted_;
};

TEST_F(ReleaseToolTest, ReadyOnlyForTheClientsItStoodInFor) {
  ASSERT_EQ(Check(), kExitSuccess) << out_.text();
  EXPECT_EQ(Summary(),
            "result: ready: all 11 checks passed; clients built without a publisher's key at "
            "versions below \"2.0\" can install this release; not checked: clients built with a "
            "key (check with --key PUB if yours carry one)\n");

  out_ = {};
  // With installed versions named, the summary must speak of exactly those instead of every
  // version below the release.
  ASSERT_EQ(Check({"--installed", "1.0", "1.9"}), kExitSuccess) << out_.text();
  EXPECT_THAT(Summary(), HasSubstr("without a publisher's key at \"1.0\" and \"1.9\" can install"));
}

TEST_F(ReleaseToolTest, KeyedClientsAreVouchedForOnlyAsFarAsTheirRecordIsKnown) {
  const SigningKeyPair pair = signer_.GenerateKeyPair();
  PackSigning signing{pair.private_key, fake_.crypto, signer_};
  // Packs the folder that SetUp left behind once more, this time signed and into a folder of its
  // own, and then serves that package in place of the unsigned one.
  PackRequest request{fake_.Path("release-2.0"), "2.0", fake_.Path("signed"), std::nullopt, &signing};
  PackRelease(fake_, fake_.crypto, '\\', request);
  site_.package = fake_.FileText("signed\\update.zip");
  const std::string pem = DerToPem(pair.public_key, "PUBLIC KEY");
  fake_.PutFile("public.pem", pem);
  const std::string key = fake_.Path("public.pem");

  // Three degrees of knowledge about the highest version a keyed client has recorded: not given,
  // the check passes with a reservation; equal to the release, it passes without one; above it, it
  // is refused. For 2.1 the report must suggest versions beyond it, such as 2.1.1.
  ASSERT_EQ(Check({"--key", key}), kExitSuccess) << out_.text();
  EXPECT_THAT(Summary(), HasSubstr("clients built with " + key + " at versions below \"2.0\" that "
                                   "never installed a version after \"2.0\" can install"));
  EXPECT_THAT(Summary(), HasSubstr("not checked: clients that did (give --highest H"));

  out_ = {};
  ASSERT_EQ(Check({"--key", key, "--highest", "2.0"}), kExitSuccess) << out_.text();
  EXPECT_THAT(Summary(), Not(HasSubstr("not checked")));

  out_ = {};
  EXPECT_EQ(Check({"--key", key, "--highest", "2.1"}), kExitRefused);
  EXPECT_THAT(Line("highest published"), HasSubstr("FAIL"));
  EXPECT_THAT(Line("highest published"), HasSubstr("such as \"2.1.1\" or \"3.0\""));
}

// What differential clients meet: a gap is a warning, never a failure, as
// they then download the whole package like every other client.
TEST_F(ReleaseToolTest, TheDifferentialLineSaysWhatDifferentialClientsMeet) {
  // Kept as a copy because the loop below overwrites site_.package with each case's archive, while
  // the cases and the signer still need the original.
  const std::string packed = site_.package;
  const std::size_t size = packed.size();
  // The last 64 KiB as an inclusive range. For a package of 100000 bytes this would be
  // "bytes=34464-99999".
  const std::string tail_range = "bytes=" + std::to_string(size - 65536) + "-" + std::to_string(size - 1);
  // The digest fields renamed to an ID no reader knows: an archive without digests.
  std::string no_digests = packed;
  // The length 4 is passed explicitly because the pattern contains a zero byte, at which a plain C
  // string would end. It is the field's two-letter ID and its little-endian length of 32, the size
  // of a SHA-256. Changing a letter of the ID leaves all lengths and offsets intact, so the
  // archive still reads normally.
  for (std::size_t at = no_digests.find(std::string("tu\x20\x00", 4)); at != std::string::npos;
       at = no_digests.find(std::string("tu\x20\x00", 4), at + 1)) {
    no_digests[at] = 'x';
  }
  SpanFile unsigned_file(std::span(reinterpret_cast<const std::uint8_t*>(packed.data()), packed.size()));
  const SigningKeyPair pair = signer_.GenerateKeyPair();
  const auto signed_as = [&](SignatureVersion version) {
    // Gathers the signed package in memory, so that signing adds nothing to the fake disk.
    struct Collecting : WritableFile {
      std::string bytes;
      void Append(std::span<const std::uint8_t> more) override { bytes.append(more.begin(), more.end()); }
      void Close() override {}
    } out;
    WriteSignedPackage(unsigned_file, out, fake_.crypto, signer_, pair.private_key, version);
    return out.bytes;
  };
  // Builds a hook that spoils only the answer to the exact tail request and lets all others
  // through. The range and the change are captured by value, since the hook lives on in the case
  // table after this call has returned.
  const auto tail_answer = [&](std::function<void(HttpResponse&)> change) {
    return [&site = site_, tail_range, change](const HttpRequest& request) -> std::optional<HttpResponse> {
      for (const HttpHeader& header : request.headers) {
        if (header.name == "Range" && header.value == tail_range) {
          // Answer asks the hook first, so calling it from within the hook would recurse without
          // end. The hook is therefore swapped out for an empty one during the call and put back
          // afterwards, ready for the next request.
          std::function<std::optional<HttpResponse>(const HttpRequest&)> none;
          std::swap(site.before, none);
          HttpResponse response = site.Answer(request);
          std::swap(site.before, none);
          change(response);
          return response;
        }
      }
      return std::nullopt;
    };
  };
  struct Case {
    const char* what;
    std::string package;
    std::function<std::optional<HttpResponse>(const HttpRequest&)> before;
    std::vector<std::string> found;     // in the line
    std::vector<std::string> warnings;  // in the line's warnings
  };
  const std::string served = "the tail (Range: " + tail_range + ") was answered 206 with the right Content-Range";
  // Each case spoils one thing: the signature version, the digests, or the answer for the tail.
  // Appending "0" to the Content-Range makes the total ten times too large, and flipping one bit
  // of the body keeps its length, so only a comparison of the bytes can notice it.
  const std::vector<Case> cases = {
      {"as pack writes it", packed, nullptr, {"every entry carries its SHA-256; no signature; " + served}, {}},
      {"signed, version 2", signed_as(SignatureVersion::kDirectory), nullptr,
       {"every entry carries its SHA-256; signature version 2; "}, {}},
      {"signed, version 1", signed_as(SignatureVersion::kWholeArchive), nullptr, {"signature version 1"},
       {"signature version 1 signs the whole package: differential clients built with a key download"}},
      {"no digests", no_digests, nullptr, {"3 of 3 entries carry no SHA-256", served},
       {"entries without their SHA-256: differential clients download the whole package"}},
      {"the tail answered 200", packed,
       tail_answer([&](HttpResponse& response) {
         // Plays a server that ignores Range and sends the whole package with a plain 200.
         response.status = 200;
         response.content_range.reset();
         response.body.assign(packed.begin(), packed.end());
       }),
       {"every entry carries its SHA-256; no signature"},
       {"GET with Range: " + tail_range + " was answered with status 200 without a Content-Range, not 206 "
        "with Content-Range: bytes " + tail_range.substr(6) + "/" + std::to_string(size) +
        ": differential clients download the whole package"}},
      {"another total in the Content-Range", packed,
       tail_answer([&](HttpResponse& response) { response.content_range = *response.content_range + "0"; }),
       {}, {"was answered with status 206 and Content-Range: bytes " + tail_range.substr(6)}},
      {"other bytes in the tail", packed,
       tail_answer([](HttpResponse& response) { response.body[100] ^= 1; }),
       {}, {"is not the package's tail: differential clients download the whole package"}},
  };
  for (const Case& c : cases) {
    out_ = {};
    site_.package = c.package;
    site_.before = c.before;
    ASSERT_EQ(Check(), kExitSuccess) << c.what << "\n" << out_.text();
    const std::string line = Line("differential");
    EXPECT_THAT(line, HasSubstr("PASS")) << c.what;
    for (const std::string& text : c.found) EXPECT_THAT(line, HasSubstr(text)) << c.what;
    for (const std::string& text : c.warnings) EXPECT_THAT(line, HasSubstr(text)) << c.what;
    // Checks both directions: a case with expected warnings must show one, and a case without must
    // show none, so a new unwanted warning fails here too.
    EXPECT_EQ(line.find("\n      warning: ") != std::string::npos, !c.warnings.empty()) << c.what;
  }
}

// How much a differential client with a folder installed fetches, from the
// same plan as the updater's: check --from and pack --previous agree.
TEST_F(ReleaseToolTest, FromAnInstalledFolderTheBytesADifferentialClientFetches) {
  const std::size_t size = site_.package.size();
  // The tail must be clearly smaller than the package, or the cases could not tell "the tail
  // alone" from "everything".
  ASSERT_GT(size, 65536u + 10000u);
  // Entries in name order: manual.pdf (most of the package), tuvel.exe and
  // ver.info, both in the last 64 KiB with the directory.
  const std::string manual = fake_.FileText("release-2.0\\manual.pdf");
  struct Case {
    const char* what;
    std::map<std::string, std::string> files;
    std::uint64_t fetched;
    int reused;
  };
  // The tail of 65536 bytes is fetched in any case, so a change to an entry inside it costs
  // nothing more: a differing ver.info or tuvel.exe leaves the figure at 65536. A changed
  // manual.pdf raises it to the full size, even though tuvel.exe still counts as reused. The last
  // case shows that names match without regard to case.
  const std::vector<Case> cases = {
      {"nothing installed", {}, size, 0},
      {"the same files: the tail alone", {{"manual.pdf", manual}, {"tuvel.exe", "MZ 2.0"}, {"ver.info", "1.0"}}, 65536, 2},
      {"the large file changed", {{"manual.pdf", manual + "x"}, {"tuvel.exe", "MZ 2.0"}}, size, 1},
      {"the main program changed, in the tail", {{"manual.pdf", manual}, {"tuvel.exe", "MZ 1.0"}}, 65536, 1},
      {"other case, same content", {{"MANUAL.PDF", manual}}, 65536, 1},
  };
  int number = 0;
  for (const Case& c : cases) {
    // A new folder for each case, so no file of an earlier one is taken for installed. The numbers
    // follow the table: "installed-2" is the case with the same files, used again at the end.
    const std::string folder = "installed-" + std::to_string(++number);
    fake_.PutDirectory(folder);
    for (const auto& [name, content] : c.files) fake_.PutFile(folder + "\\" + name, content);
    const std::string figure = "a differential client with " + fake_.Path(folder) + " installed fetches " +
                               std::to_string(c.fetched) + " of " + std::to_string(size) + " bytes, reusing " +
                               std::to_string(c.reused) + " of 3 entries";
    out_ = {};
    ASSERT_EQ(Check({"--from", fake_.Path(folder)}), kExitSuccess) << c.what << "\n" << out_.text();
    EXPECT_THAT(Line("differential"), HasSubstr(figure)) << c.what;

    // Packs the same release against the same installed folder; the plan it returns must give the
    // very numbers that the check printed.
    PackRequest request{fake_.Path("release-2.0"), "2.0", fake_.Path("again"), std::nullopt};
    request.previous_directory = fake_.Path(folder);
    const PackResult packed = PackRelease(fake_, fake_.crypto, '\\', request);
    ASSERT_TRUE(packed.from_previous) << c.what;
    EXPECT_EQ(packed.from_previous->fetch_bytes, c.fetched) << c.what;
    EXPECT_EQ(packed.from_previous->reused_entries, static_cast<std::size_t>(c.reused)) << c.what;
  }
  // Without digests nothing can be planned: the whole package.
  std::string no_digests = site_.package;
  // Renames only the first digest field, unlike the loop in the test before, and that already
  // rules out a plan. As "installed-2" holds a matching manual, the whole download comes from the
  // missing digest and not from changed files.
  no_digests[no_digests.find(std::string("tu\x20\x00", 4))] = 'x';
  site_.package = no_digests;
  out_ = {};
  ASSERT_EQ(Check({"--from", fake_.Path("installed-2")}), kExitSuccess) << out_.text();
  EXPECT_THAT(Line("differential"), HasSubstr("installed fetches the whole package, " + std::to_string(size) + " bytes"));
}

// Signature version 2 vouches for the entries through their digests only:
// a digest that is not its entry's, though signed, fails keyed clients.
TEST_F(ReleaseToolTest, AVersion2SignatureOverAWrongDigestFailsKeyedClients) {
  const SigningKeyPair pair = signer_.GenerateKeyPair();
  fake_.PutFile("public.pem", DerToPem(pair.public_key, "PUBLIC KEY"));
  const std::string key = fake_.Path("public.pem");
  std::string wrong_digest = site_.package;
  // The last digest field: ver.info's, whose entry every check reads.
  const std::size_t field = wrong_digest.rfind(std::string("tu\x20\x00", 4));
  ASSERT_NE(field, std::string::npos);
  // Skips the two-byte ID and the two-byte length to flip one bit in the first byte of the digest
  // itself.
  wrong_digest[field + 4] ^= 1;
  // The tuples hold copies of both archives made before the loop starts, so replacing
  // site_.package inside the loop does not affect the second round.
  for (const auto& [what, archive, passes] :
       {std::tuple{"right digests", site_.package, true}, std::tuple{"a wrong digest", wrong_digest, false}}) {
    SpanFile source(std::span(reinterpret_cast<const std::uint8_t*>(archive.data()), archive.size()));
    struct Collecting : WritableFile {
      std::string bytes;
      void Append(std::span<const std::uint8_t> more) override { bytes.append(more.begin(), more.end()); }
      void Close() override {}
    } out;
    // Signs after the digest was altered, so the signature itself is valid in both rounds. Only
    // comparing the entry's content with its digest can reveal the difference.
    WriteSignedPackage(source, out, fake_.crypto, signer_, pair.private_key, SignatureVersion::kDirectory);
    site_.package = out.bytes;
    out_ = {};
    EXPECT_EQ(Check({"--key", key}), passes ? kExitSuccess : kExitRefused) << what << "\n" << out_.text();
    EXPECT_THAT(Line("package signature"), HasSubstr(passes ? "PASS" : "does not match its digest")) << what;
  }
}

TEST_F(ReleaseToolTest, AStagingAuthorityIsNeverReadyForClients) {
  // Only the PEM markers matter here, not a usable certificate: Run replaces trust_only with a
  // recorder and the HTTP answers come from the fake.
  fake_.PutFile("staging.crt", "-----BEGIN CERTIFICATE-----\nMIIB\n-----END CERTIFICATE-----\n");
  EXPECT_EQ(Check({"--ca", fake_.Path("staging.crt")}), kExitRefused) << out_.text();
  EXPECT_EQ(trusted_, fake_.Path("staging.crt"));
  EXPECT_THAT(Summary(), HasSubstr("not ready for clients, which trust only their system's store"));
}

// Clients make three attempts, 5 s and 10 s apart; a server that they get
// through on the last attempt passes, and the check waits as they do.
TEST_F(ReleaseToolTest, RetriesAsOftenAndAsLateAsClients) {
  // Two failures each for the version file, the open range from the start and the first piece, so
  // each gets through on its third and last attempt. Requests with another key start at zero in
  // the map and are answered at once.
  std::map<std::string, int> failures_left = {{"ver.info", 2}, {"bytes=0-", 2}, {"bytes=0-524287", 2}};
  site_.before = [&](const HttpRequest& request) -> std::optional<HttpResponse> {
    std::string key;
    for (const HttpHeader& header : request.headers) {
      if (header.name == "Range") key = header.value;
    }
    // Set after the header loop, so that a version request counts under its own name whatever
    // headers it carries.
    if (IsVersionRequest(request)) key = "ver.info";
    if (failures_left[key] > 0) {
      --failures_left[key];
      return Status(503);
    }
    return std::nullopt;
  };
  ASSERT_EQ(Check(), kExitSuccess) << out_.text();
  EXPECT_THAT(Line("version file"), HasSubstr("rate limited: attempt 1 was answered with status 503"));
  EXPECT_THAT(Line("ranged pieces"), HasSubstr("2 attempts at a piece failed"));
  // Three requests with two waits each: 3 * 15000 = 45000 ms, on the fake's virtual clock, so the
  // test itself does not wait.
  EXPECT_EQ(fake_.slept_ms, 3 * (5000 + 10000));
}

TEST_F(ReleaseToolTest, ThreeFailedAttemptsFailTheCheck) {
  site_.before = [](const HttpRequest& request) -> std::optional<HttpResponse> {
    if (IsVersionRequest(request)) return Status(503);
    return std::nullopt;
  };
  EXPECT_EQ(Check(), kExitRefused);
  EXPECT_THAT(Line("version file"), HasSubstr("in 3 attempts"));
  EXPECT_THAT(Line("version file"), HasSubstr("fix: let every client make a request"));
}

// Labels are not judged, bytes are: clients ask for no encoding and keep the
// bytes as they come.
TEST_F(ReleaseToolTest, AContentEncodingLabelOnPlainBytesIsOnlyAWarning) {
  // The site sends the package bytes unchanged and only adds the label, so the archive must still
  // pass while the label earns a warning.
  site_.package_encoding = "gzip";
  ASSERT_EQ(Check(), kExitSuccess) << out_.text();
  EXPECT_THAT(Line("ranged pieces"), HasSubstr("warning: the pieces came with Content-Encoding: gzip"));
  EXPECT_THAT(Line("package archive"), HasSubstr("PASS"));
}

// Clients of a locale with a decimal comma send it in both requests, those
// with a point a point: a server that refuses one form fails the clients of
// that locale alone, and the report says which.
TEST_F(ReleaseToolTest, TheQueryFormsAreJudgedPerLocale) {
  struct Case {
    const char* refused;
    const char* names;
  };
  for (const Case& c : {Case{",", "clients whose locale writes a decimal comma are never offered"},
                        Case{".", "clients whose locale writes a decimal point are never able"}}) {
    SCOPED_TRACE(c.refused);
    out_ = {};
    const std::string refused = c.refused;
    site_.before = [refused](const HttpRequest& request) -> std::optional<HttpResponse> {
      // Looks at the query alone. The host name contains points too, so searching the whole URL
      // for "." would refuse every request and not just one form of the number.
      const std::string query = request.url.substr(request.url.find('?'));
      if (query.find(refused) != std::string::npos) return Status(400);
      return std::nullopt;
    };
    EXPECT_EQ(Check(), kExitRefused);
    EXPECT_THAT(Line("cache-busting query"), HasSubstr("FAIL"));
    EXPECT_THAT(Line("cache-busting query"), HasSubstr(c.names));
    EXPECT_THAT(Line("cache-busting query"), HasSubstr("fix: serve every object whatever ?avoidTheCaches= holds"));
    // The objects are still reachable with the other form, so their own checks must pass and the
    // failure must appear only under the query.
    EXPECT_THAT(Line("version file"), HasSubstr("PASS"));
    EXPECT_THAT(Line("package archive"), HasSubstr("PASS"));
  }
}

TEST_F(ReleaseToolTest, EachConnectionFailureGetsItsOwnFix) {
  struct Case {
    long code;
    const char* text;
    const char* what;
    const char* fix;
  };
  // The first two cases are the same failure as reported by libcurl and by WinHTTP, and must lead
  // to the same advice. In libcurl, code 35 covers TLS handshake failures in general; the alert in
  // the text is what points to the protocol here.
  for (const Case& c : {
           Case{6, "curl: Couldn't resolve host name", "does not resolve", "publish a DNS record"},
           Case{12007, "WinHttpSendRequest", "does not resolve", "publish a DNS record"},
           Case{7, "curl: Couldn't connect to server", "nothing accepts a connection", "run the HTTPS server"},
           Case{47, "curl: Number of redirects hit maximum amount", "redirects do not end", "redirect each once"},
           Case{16, "curl: Error in the HTTP2 framing layer", "does not speak HTTP/1.1", "enable HTTP/1.1"},
           Case{35, "curl: SSL connect error: tlsv1 alert no application protocol",
                "does not speak HTTP/1.1", "enable HTTP/1.1"},
           Case{60, "curl: SSL peer certificate or SSH remote key was not OK",
                "TLS 1.2 and a verified certificate", "under a certificate for the server's host name"},
       }) {
    SCOPED_TRACE(c.text);
    out_ = {};
    // Replaces the site altogether: every request fails before any answer arrives, as opposed to
    // the tests that return a refusing status.
    fake_.http = [c](const HttpRequest&) -> HttpResponse { throw SystemError(c.code, c.text); };
    EXPECT_EQ(Check(), kExitRefused);
    EXPECT_THAT(Line("connection"), HasSubstr(c.what));
    EXPECT_THAT(Fix("connection"), HasSubstr(c.fix));
  }
}

TEST_F(ReleaseToolTest, EachRefusingStatusGetsItsOwnFix) {
  struct Case {
    std::int32_t status;
    const char* fix;
  };
  for (const Case& c : {Case{400, "whatever its query holds"}, Case{401, "without authentication"},
                        Case{403, "allow anonymous reads"}, Case{404, "upload ver.info to"},
                        Case{500, "see its error log"}}) {
    SCOPED_TRACE(c.status);
    out_ = {};
    site_.before = [c](const HttpRequest& request) -> std::optional<HttpResponse> {
      // Only the version file is refused; the package is still served as usual, so the advice
      // examined is the one for ver.info.
      if (IsVersionRequest(request)) return Status(c.status);
      return std::nullopt;
    };
    EXPECT_EQ(Check(), kExitRefused);
    EXPECT_THAT(Fix("version file"), HasSubstr(c.fix));
  }
}

TEST_F(ReleaseToolTest, TheStateBetweenTheTwoUploadsIsNamed) {
  // Packed into a folder of its own, while site_.version stays at "2.0": the two objects now
  // disagree as they do midway through an upload.
  site_.package = Pack("2.1", "out-2.1");  // the new package is up, ver.info still offers 2.0
  EXPECT_EQ(Check(), kExitRefused);
  EXPECT_THAT(Line("package version"), HasSubstr("the state between the two uploads"));
  EXPECT_THAT(Summary(), HasSubstr("the state between the two uploads"));

  out_ = {};
  site_.before = [](const HttpRequest& request) -> std::optional<HttpResponse> {
    if (IsVersionRequest(request)) return Status(404);  // the first release: no ver.info yet
    return std::nullopt;
  };
  EXPECT_EQ(Check(), kExitRefused);
  EXPECT_THAT(Summary(), HasSubstr("the state between the two uploads"));
}

// Every unusable argument: one line naming it, the usage of its subcommand
// alone, status 2, and not one request or file written.
TEST_F(ReleaseToolTest, UnusableArgumentsAreRefusedBeforeAnyWork) {
  // Everything the cases refer to is created before the loop, so that the counts taken there
  // change only through the tool. The paths called missing are deliberately not created.
  const SigningKeyPair pair = signer_.GenerateKeyPair();
  fake_.PutDirectory("keys");
  fake_.PutFile("keys\\publisher-private.pem", DerToPem(pair.private_key, "PRIVATE KEY"));
  fake_.PutFile("keys\\publisher-public.pem", DerToPem(pair.public_key, "PUBLIC KEY"));
  fake_.PutFile("notes.txt", "not a key");
  const std::string keys = fake_.Path("keys");
  const std::string out = fake_.Path("out");
  struct Case {
    std::vector<std::string> arguments;
    const char* line;
  };
  const std::string server = "https://updates.example.com";
  // Each expected text ends with the option or operand and a space, to show that the message names
  // the argument at fault. "--highest 2.1" is unusable here because no --key comes with it; the
  // keyed test above runs with the same value.
  for (const Case& c : {
           Case{{"check", server, "--key", fake_.Path("missing.pem")}, "--key "},
           Case{{"check", server, "--key", keys + "\\publisher-private.pem"},
                "is a private key; --key takes the public key clients are built with: --key "},
           Case{{"check", server, "--key", fake_.Path("notes.txt")}, "--key "},
           Case{{"check", server, "--ca", fake_.Path("missing.crt")}, "--ca "},
           Case{{"check", server, "--ca", fake_.Path("notes.txt")}, "--ca "},
           Case{{"check", server, "--release", out + "\\update.zip"}, "--release "},
           Case{{"check", server, "--highest", "2.1"}, "--highest "},
           Case{{"pack", fake_.Path("release-2.0"), "--version", "2.1", "--out", out, "--sign",
                 keys + "\\publisher-public.pem"},
                "--sign "},
           Case{{"pack", fake_.Path("release-2.0"), "--version", "2.1", "--out", out, "--sign",
                 fake_.Path("missing.pem")},
                "--sign "},
           Case{{"pack", out + "\\update.zip", "--version", "2.1", "--out", fake_.Path("x")}, "DIR "},
           Case{{"pack", fake_.Path("release-2.0"), "--version", "2.1", "--out",
                 fake_.Path("release-2.0") + "\\out"},
                "--out "},
           Case{{"keygen", fake_.Path("notes.txt")}, "OUT "},
       }) {
    SCOPED_TRACE(c.arguments.back());
    err_ = {};
    const std::size_t requests = fake_.requests.size();
    // Counts files and folders alike, so even a work directory made before the refusal would show
    // up as a difference.
    const std::size_t files = fake_.nodes.size();
    EXPECT_EQ(Run(c.arguments), kExitUsage);
    EXPECT_EQ(fake_.requests.size(), requests);
    EXPECT_EQ(fake_.nodes.size(), files);
    const std::string first_line = err_.text().substr(0, err_.text().find('\n'));
    EXPECT_THAT(first_line, HasSubstr(c.line));
    // The rest after the first line break must equal the usage text exactly. A second message line
    // or the usage of another subcommand would fail the comparison.
    const std::string usage = err_.text().substr(first_line.size() + 1);
    EXPECT_EQ(usage, c.arguments[0] == "check" ? kCheckUsage
                     : c.arguments[0] == "pack" ? kPackUsage
                                                : kKeygenUsage);
  }
}

TEST_F(ReleaseToolTest, PacksHintIsTheCheckForItsClients) {
  fake_.PutDirectory("keys");
  const SigningKeyPair pair = signer_.GenerateKeyPair();
  fake_.PutFile("keys\\publisher-private.pem", DerToPem(pair.private_key, "PRIVATE KEY"));
  fake_.PutFile("keys\\publisher-public.pem", DerToPem(pair.public_key, "PUBLIC KEY"));
  // The folder still carries the name of release 2.0; the version being packed comes from
  // --version alone.
  ASSERT_EQ(Run({"pack", fake_.Path("release-2.0"), "--version", "2.1", "--out", fake_.Path("next"),
                 "--previous", "2.0", "--sign", fake_.Path("keys") + "\\publisher-private.pem"}),
            kExitSuccess)
      << err_.text();
  // The hint turns --previous into --installed and names the public key, although only the private
  // key's path was passed to pack. The paths stand in quotes because the application directory
  // contains spaces.
  EXPECT_THAT(out_.text(),
              HasSubstr("  tuvelu-release check %TUVELU_UPDATE_SERVER_BASE% --release \"" +
                        fake_.Path("next") + "\" --installed 2.0 --key \"" + fake_.Path("keys") +
                        "\\publisher-public.pem\"\n"));

  err_ = {};
  // Version 2.10 does not count as later than 2.9, although ten is more than nine, so pack refuses
  // it and suggests versions that do come after 2.9.
  EXPECT_EQ(Run({"pack", fake_.Path("release-2.0"), "--version", "2.10", "--out", fake_.Path("next"),
                 "--previous", "2.9"}),
            kExitRefused);
  EXPECT_THAT(err_.text(), HasSubstr("such as \"2.9.1\" or \"3.0\""));
}

}  // namespace
}  // namespace tuvelu::release
