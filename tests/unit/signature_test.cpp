// Signed packages: the encodings of keys and signatures, the signature
// comment, and the update run of a build with a publisher's key, which
// installs a package only when its signature verifies and its version is the
// offered one, and otherwise leaves every file as it was.

#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <random>

#include "install/version_record.h"
#include "package/package_signature.h"
#include "package/zip_writer.h"
#include "platform/key_encoding.h"
#include "platform/posix/posix_crypto.h"
#include "unit/test_support.h"
#include "vectors/signature_vectors.h"

namespace tuvelu::testing {
namespace {

namespace vectors = test_vectors;

// Reads two digits at a time, so "3006" gives the bytes 0x30 and 0x06. A single digit left at the
// end is dropped.
Bytes Hex(std::string_view hex) {
  Bytes bytes;
  for (std::size_t i = 0; i + 1 < hex.size(); i += 2) {
    bytes.push_back(static_cast<std::uint8_t>(std::stoi(std::string(hex.substr(i, 2)), nullptr, 16)));
  }
  return bytes;
}

Bytes ToBytes(std::string_view text) { return Bytes(text.begin(), text.end()); }

// Throws on unreadable PEM so that a damaged test vector stops the test instead of passing as a
// key that was rightly refused.
Bytes Der(const char* pem, const char* label) {
  std::optional<Bytes> der = PemToDer(pem, label);
  if (!der) throw std::runtime_error("bad test PEM");
  return *der;
}

// A package held in memory. Reads may be short, as with a file: with 10 bytes, offset 8 and a
// buffer of 4, two bytes are copied and 2 is returned.
class MemoryFile final : public ReadableFile {
 public:
  explicit MemoryFile(std::string bytes) : bytes_(std::move(bytes)) {}
  std::uint64_t Size() override { return bytes_.size(); }
  std::size_t ReadAt(std::uint64_t offset, std::span<std::uint8_t> buffer) override {
    // Has to come before the subtraction below, which is unsigned and would wrap for an offset
    // past the end.
    if (offset >= bytes_.size()) return 0;
    const std::size_t count = std::min<std::size_t>(buffer.size(), bytes_.size() - offset);
    std::copy_n(bytes_.data() + offset, count, buffer.data());
    return count;
  }

 private:
  std::string bytes_;
};

class MemoryOutput final : public WritableFile {
 public:
  void Append(std::span<const std::uint8_t> bytes) override { bytes_.append(bytes.begin(), bytes.end()); }
  // Closing keeps the bytes, so a test can still read what was written.
  void Close() override {}
  const std::string& bytes() const { return bytes_; }

 private:
  std::string bytes_;
};

// The archive signed as the release tool signs it.
std::string Signed(const std::string& archive, const char* private_key_pem) {
  Bytes bytes = ToBytes(archive);
  // The order matters: MakeSignable puts the comment's length into the end record before the hash
  // is taken, so the length is covered by the signature. The comment itself is appended after
  // hashing and is not covered.
  MakeSignable(bytes);
  posix::OpensslVerifier verifier;
  posix::OpensslSigner signer;
  std::unique_ptr<Sha256Hash> hash = verifier.StartSha256();
  hash->Update(bytes);
  const Bytes signature = signer.SignDigest(Der(private_key_pem, "PRIVATE KEY"), hash->Finish());
  return std::string(bytes.begin(), bytes.end()) + SignatureComment(signature, SignatureVersion::kWholeArchive);
}

// The second entry is 300000 bytes long, which gives the streamed signing below far more to read
// than the small releases do.
std::vector<TestEntry> kReleaseForSigning() {
  return {{"ver.info", "2.0"}, {"tuvel.exe", std::string(300000, 'x'), true}};
}

// ------------------------------------------------------------ encodings

TEST(KeyEncodingTest, OpensslKeysAndSignatureParseAndVerify) {
  const Bytes public_key = Der(vectors::kPublicKeyPem, "PUBLIC KEY");
  const std::optional<P256Point> point = P256PublicPointOf(public_key);
  ASSERT_TRUE(point);
  // Parsing and encoding must be exact inverses, here for the public key and below for the private
  // key, the PEM text and the signature.
  EXPECT_EQ(P256SubjectPublicKeyInfo(*point), public_key);
  const Bytes private_key = Der(vectors::kPrivateKeyPem, "PRIVATE KEY");
  const std::optional<P256PrivateKey> key = P256PrivateKeyOf(private_key);
  ASSERT_TRUE(key);
  EXPECT_EQ(key->point, *point);
  EXPECT_EQ(P256PrivateKeyInfo(*key), private_key);
  EXPECT_EQ(DerToPem(public_key, "PUBLIC KEY"), vectors::kPublicKeyPem);

  posix::OpensslVerifier verifier;
  std::unique_ptr<Sha256Hash> hash = verifier.StartSha256();
  const std::string_view message = vectors::kMessage;
  // The message is hashed in two parts, which has to give the same digest as the known one for the
  // whole.
  hash->Update(ToBytes(message.substr(0, 5)));
  hash->Update(ToBytes(message.substr(5)));
  const Sha256Digest digest = hash->Finish();
  EXPECT_EQ(Bytes(digest.begin(), digest.end()), Hex(vectors::kMessageSha256Hex));
  const Bytes signature = Hex(vectors::kSignatureDerHex);
  EXPECT_TRUE(verifier.VerifyDigest(public_key, digest, signature));
  EXPECT_FALSE(verifier.VerifyDigest(Der(vectors::kOtherPublicKeyPem, "PUBLIC KEY"), digest,
                                     signature));
  Sha256Digest other_digest = digest;
  // One changed bit in the digest is enough for the signature to fail.
  other_digest[31] ^= 1;
  EXPECT_FALSE(verifier.VerifyDigest(public_key, other_digest, signature));
  // A malformed signature, here an empty sequence, is answered with false, while something that is
  // not a public key throws. The signature comes with the package and may be anything; the key
  // belongs to the build, so a bad one is an error.
  EXPECT_FALSE(verifier.VerifyDigest(public_key, digest, Bytes{0x30, 0x00}));
  EXPECT_THROW(verifier.VerifyDigest(private_key, digest, signature), SystemError);

  const std::optional<RawEcdsaSignature> raw = EcdsaSignatureToRaw(signature);
  ASSERT_TRUE(raw);
  EXPECT_EQ(EcdsaSignatureToDer(*raw), signature);
}

TEST(KeyEncodingTest, GeneratedKeysSignWhatTheirPublicKeyVerifies) {
  posix::OpensslSigner signer;
  posix::OpensslVerifier verifier;
  const SigningKeyPair pair = signer.GenerateKeyPair();
  ASSERT_TRUE(P256PrivateKeyOf(pair.private_key));
  ASSERT_TRUE(P256PublicPointOf(pair.public_key));
  // The private key file carries its public point as well, and it must be the point of the public
  // half.
  EXPECT_EQ(P256PrivateKeyOf(pair.private_key)->point, *P256PublicPointOf(pair.public_key));
  // The digest's remaining 29 bytes are zero; signing takes any 32 bytes and does not need a real
  // hash.
  const Sha256Digest digest{1, 2, 3};
  EXPECT_TRUE(verifier.VerifyDigest(pair.public_key, digest, signer.SignDigest(pair.private_key, digest)));
  EXPECT_NE(signer.GenerateKeyPair().private_key, pair.private_key);
  // A public key passed for signing is an error rather than the source of a useless signature.
  EXPECT_THROW(signer.SignDigest(pair.public_key, digest), SystemError);
}

TEST(KeyEncodingTest, OnlyTheOneDerEncodingOfASignatureIsAccepted) {
  struct Case {
    const char* name;
    std::string hex;
    bool accepted;
  };
  // DER integers are signed, so a number whose top bit is set needs a leading zero byte: r = 0x80
  // followed by 31 zero bytes takes 33 bytes, and the sequence holds 2 + 33 + 3 = 38 = 0x26.
  // Without that zero the number would be negative; with a zero it does not need, there would be a
  // second encoding of the same value. A 33-byte r that begins with 1 exceeds 256 bits. Lengths
  // under 128 must use the short form, so 81 06 is refused where 06 would do.
  const std::vector<Case> cases = {
      {"small numbers", "3006020101020102", true},
      {"high bit padded", "30260221008" + std::string(63, '0') + "020101", true},
      {"32-byte r", "3025022020" + std::string(62, '0') + "020101", true},
      {"empty", "", false},
      {"not a sequence", "3106020101020102", false},
      {"trailing byte", "300602010102010200", false},
      {"byte after the numbers", "3009020101020102020101", false},
      {"one number", "3003020101", false},
      {"zero r", "3006020100020102", false},
      {"negative r", "3006020181020102", false},
      {"padded without need", "300702020001020102", false},
      {"high bit unpadded", "30250220" + std::string(2, '8') + std::string(62, '0') + "020101", false},
      {"33-byte r", "302602210100" + std::string(62, '0') + "020101", false},
      {"long length form for a short length", "308106020101020102", false},
      {"length past the end", "3007020101020102", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(EcdsaSignatureToRaw(Hex(c.hex)).has_value(), c.accepted) << c.name;
  }
}

TEST(KeyEncodingTest, KeysOfAnotherShapeAreRefused) {
  const Bytes public_key = Der(vectors::kPublicKeyPem, "PUBLIC KEY");
  Bytes compressed = public_key;
  // The key's fixed header takes 26 bytes and the point's form byte follows it. 0x04 marks an
  // uncompressed point and 0x02 a compressed one, which is refused even though it could name the
  // same key.
  compressed[26] = 0x02;
  Bytes other_curve = public_key;
  other_curve[24] ^= 1;  // the last byte of the curve's identifier
  Bytes longer = public_key;
  // A byte after the structure is refused, so one key has one encoding.
  longer.push_back(0);
  for (const Bytes& bad : {compressed, other_curve, longer, Bytes{}}) {
    EXPECT_FALSE(P256PublicPointOf(bad));
  }
  // Public and private keys are not taken for each other, even though both are valid DER for the
  // same curve.
  EXPECT_FALSE(P256PrivateKeyOf(public_key));
  EXPECT_FALSE(P256PublicPointOf(Der(vectors::kPrivateKeyPem, "PRIVATE KEY")));

  EXPECT_FALSE(PemToDer(vectors::kPublicKeyPem, "PRIVATE KEY"));
  std::string bad_base64 = vectors::kPublicKeyPem;
  // Index 40 lies past the 26-character header and its line break, so the damage is in the Base64
  // text and not in the label.
  bad_base64[40] = '*';
  EXPECT_FALSE(PemToDer(bad_base64, "PUBLIC KEY"));
  std::string nonzero_padding_bits = vectors::kPublicKeyPem;
  // Before "==" the last character carries two bits of data and four unused ones. 'g' is 32,
  // binary 100000; 'h' is 33, binary 100001, which sets an unused bit. A lax decoder would read
  // the same key from both, so the second spelling is refused.
  nonzero_padding_bits[nonzero_padding_bits.find("==") - 1] = 'h';  // 'g' has no unused bits set
  EXPECT_FALSE(PemToDer(nonzero_padding_bits, "PUBLIC KEY"));
}

// ------------------------------------------------------------ the comment

TEST(SignatureCommentTest, CarriesTheDerSignatureInFixedLength) {
  const Bytes signature = Hex(vectors::kSignatureDerHex);
  const std::string comment = SignatureComment(signature, SignatureVersion::kWholeArchive);
  // The prefix takes 37 characters and the signature field 144, the hex of the longest DER
  // signature for this curve: 2 + 2 * (2 + 33) = 72 bytes. With a fixed length, the comment's size
  // can go into the end record before the signature exists.
  EXPECT_EQ(comment.size(), 181u);
  // This signature is 71 bytes, 142 digits, so two blanks fill the field.
  EXPECT_EQ(comment, std::string("tuvelu-signature/1 ecdsa-p256-sha256 ") +
                         vectors::kSignatureDerHex + std::string(144 - 142, ' '));
  EXPECT_EQ(SignatureOfComment(comment), (CommentSignature{SignatureVersion::kWholeArchive, signature}));
  const std::string version_2 = SignatureComment(signature, SignatureVersion::kDirectory);
  // The format's number is the character at index 17; everything from index 18 on is the same in
  // both formats.
  EXPECT_EQ(version_2, "tuvelu-signature/2" + comment.substr(18));
  EXPECT_EQ(SignatureOfComment(version_2), (CommentSignature{SignatureVersion::kDirectory, signature}));

  const std::string hex = vectors::kSignatureDerHex;
  const std::string prefix = "tuvelu-signature/1 ecdsa-p256-sha256 ";
  // Brings each text to the full 181 characters, so that it is refused for its content and not for
  // its length.
  const auto padded = [](std::string text) {
    text.resize(181, ' ');
    return text;
  };
  std::string upper = hex;
  upper[10] = 'C';
  // Each text departs from a good comment in one respect. The wrong algorithm is paired with the
  // valid number 2, so the algorithm alone is at fault. The hex of no signature has s = 0, and the
  // last one puts a second complete signature behind a valid first. Other spellings, such as
  // upper-case digits, are refused so that a signature has one form in the comment.
  const std::map<std::string, std::string> refused = {
      {"cut short", comment.substr(0, 180)},
      {"one byte longer", comment + " "},
      {"other version", padded("tuvelu-signature/3 ecdsa-p256-sha256 " + hex)},
      {"other algorithm", padded("tuvelu-signature/2 ecdsa-p384-sha384 " + hex)},
      {"upper-case hex", padded(prefix + upper)},
      {"odd hex", padded(prefix + hex.substr(0, 141))},
      {"blank inside", padded(prefix + hex.substr(0, 70) + "  " + hex.substr(70))},
      {"padding not blank", prefix + hex + "00"},
      {"no signature", padded(prefix)},
      {"hex of no signature", padded(prefix + "3006020101020100")},
      {"a second DER signature after the first", padded(prefix + "3006020101020101" + "3006020101020101")},
  };
  for (const auto& [name, text] : refused) {
    EXPECT_FALSE(SignatureOfComment(text)) << name;
  }
}

TEST(SignatureCommentTest, SignedBytesAreTheArchiveUpToItsEndRecordAsOpensslSeesThem) {
  const std::string archive = BuildZip({{"ver.info", "2.0"}});
  const std::string signed_package = Signed(archive, vectors::kPrivateKeyPem);
  // Signing adds the comment and nothing else to the file's length.
  ASSERT_EQ(signed_package.size(), archive.size() + 181);
  // Everything but the end record's comment length is the archive as it was.
  EXPECT_EQ(signed_package.substr(0, archive.size() - 2), archive.substr(0, archive.size() - 2));
  // The length 181 is 0xB5, stored low byte first. The explicit size of 2 keeps the zero byte, at
  // which a plain literal would end.
  EXPECT_EQ(signed_package.substr(archive.size() - 2, 2), std::string("\xB5\x00", 2));

  MemoryFile file(signed_package);
  const PackageSignature found = ReadPackageSignature(file);
  EXPECT_EQ(found.version, SignatureVersion::kWholeArchive);
  // The signed span takes in the end record with its new comment length and stops where the
  // comment begins.
  EXPECT_EQ(found.signed_bytes, (ByteSpan{0, archive.size()}));
  posix::OpensslVerifier verifier;
  const Sha256Digest digest = HashFilePrefix(file, found.signed_bytes.limit, verifier);
  // Hashing the same bytes in one go shows that the prefix hash neither misses nor repeats a byte
  // between its reads.
  std::unique_ptr<Sha256Hash> whole = verifier.StartSha256();
  whole->Update(ToBytes(signed_package.substr(0, archive.size())));
  EXPECT_EQ(digest, whole->Finish());
  EXPECT_EQ(VerifyPackageSignature(file, verifier, Der(vectors::kPublicKeyPem, "PUBLIC KEY")),
            SignatureVersion::kWholeArchive);
  // A signature that does not verify throws instead of returning a value that a caller could
  // forget to test.
  EXPECT_THROW(
      VerifyPackageSignature(file, verifier, Der(vectors::kOtherPublicKeyPem, "PUBLIC KEY")),
      SignatureError);

  std::vector<std::uint8_t> already_commented = ToBytes(signed_package);
  // An archive that already carries a comment cannot be signed again; the new comment would have
  // to replace the old one.
  EXPECT_THROW(MakeSignable(already_commented), SignatureError);
}

TEST(SignatureCommentTest, StreamedSigningGivesAPackageThatVerifies) {
  const std::string archive = BuildZip(kReleaseForSigning());
  posix::OpensslVerifier verifier;
  posix::OpensslSigner signer;
  MemoryFile source(archive);
  MemoryOutput out;
  // The return value is the size of the written package, comment included.
  EXPECT_EQ(WriteSignedPackage(source, out, verifier, signer, Der(vectors::kPrivateKeyPem, "PRIVATE KEY"),
                               SignatureVersion::kWholeArchive),
            archive.size() + 181);
  EXPECT_EQ(out.bytes().substr(0, archive.size() - 2), archive.substr(0, archive.size() - 2));
  MemoryFile signed_package(out.bytes());
  EXPECT_NO_THROW(VerifyPackageSignature(signed_package, verifier, Der(vectors::kPublicKeyPem, "PUBLIC KEY")));

  // A key file whose public point belongs to another key is refused rather
  // than used to sign packages that no client accepts.
  std::optional<P256PrivateKey> mismatched = P256PrivateKeyOf(Der(vectors::kPrivateKeyPem, "PRIVATE KEY"));
  mismatched->point = *P256PublicPointOf(Der(vectors::kOtherPublicKeyPem, "PUBLIC KEY"));
  MemoryOutput ignored;
  EXPECT_THROW(WriteSignedPackage(source, ignored, verifier, signer, P256PrivateKeyInfo(*mismatched),
                                  SignatureVersion::kWholeArchive),
               SignatureError);
  // The streamed path refuses a signed package just as MakeSignable does.
  MemoryFile already_signed(out.bytes());
  EXPECT_THROW(WriteSignedPackage(already_signed, ignored, verifier, signer,
                                  Der(vectors::kPrivateKeyPem, "PRIVATE KEY"), SignatureVersion::kWholeArchive),
               SignatureError);
}

TEST(KeyEncodingTest, PrivateKeyFilesAreTheOwnersAloneAndNeverReplaced) {
  const std::filesystem::path directory = MakeScratchDirectory("tuvelu-key-test");
  const std::string path = (directory / "private.pem").string();
  // With no mask in force, the mode checked below comes from the function itself and not from the
  // process's settings. The mask belongs to the whole process, so it is put back straight after
  // the write.
  const mode_t old_umask = ::umask(0);
  posix::OpensslSigner signer;
  const Bytes secret = ToBytes("secret");
  signer.WriteOwnerOnlyFile(path, secret);
  ::umask(old_umask);
  struct stat info {};
  ASSERT_EQ(::stat(path.c_str(), &info), 0);
  // The mask 07777 includes the set-id and sticky bits, so the file has exactly owner read and
  // write and nothing more.
  EXPECT_EQ(info.st_mode & 07777, 0600u);
  EXPECT_THROW(signer.WriteOwnerOnlyFile(path, ToBytes("other")), SystemError);
  // The link points to the existing key. Writing through it would replace the key under another
  // name, so the link has to be refused as well.
  std::filesystem::create_symlink(path, directory / "link.pem");
  EXPECT_THROW(signer.WriteOwnerOnlyFile((directory / "link.pem").string(), ToBytes("other")), SystemError);
  std::ifstream kept(path);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(kept), {}), "secret");
  std::filesystem::remove_all(directory);
}

// ------------------------------------------------------------ the update run

constexpr std::string_view kRecordHeader = "tuvelu highest installed version 1\n";

// The version file has a second line, so a run that is offered "2.0" has to compare with the
// version before the line break and not with the whole file.
const std::vector<TestEntry> kRelease = {
    {"ver.info", "2.0\r\nnotas de la versión"},
    {"tuvel.exe", "MZ new main program", true},
    {"léame.txt", "versión nueva"},
};

class SignedRunTest : public ::testing::Test {
 protected:
  // The outcome alone does not show what happened to the files, so each run also reports how it
  // left them. The fields go from strict to loose: an untouched run also has its files as before,
  // but not the other way round.
  struct Result {
    RunOutcome outcome;
    bool untouched = false;  // every file but the two a failure exit removes as it was
    // The same, where a staging area may have been made and removed again: a
    // version 2 package's entries are checked as they are staged.
    bool files_as_before = false;
    bool installed = false;
  };

  // Runs one client at version 1.0 with the given package on the server. Each call builds its own
  // scenario, so the cases of a table cannot influence each other. An empty key stands for a build
  // that checks no signature.
  static Result RunWith(const std::string& package, const char* public_key_pem,
                        std::string remote_version = "2.0",
                        const std::vector<TestEntry>& release = kRelease) {
    Scenario scenario;
    FakePlatform& fake = scenario.fake;
    fake.PutFile("ver.info", "1.0");
    fake.PutFile("tuvel.exe", "MZ old");
    fake.PutFile("usuario.cfg", "the user's own settings");
    // A client that has started before: its record holds what it installed.
    fake.PutFile(".tuvelu-highest", std::string(kRecordHeader) + "1.0").hidden = true;
    scenario.server.version = std::move(remote_version);
    scenario.server.package = package;
    const auto files = [&fake] {
      std::map<std::string, std::string> contents;
      for (const auto& [path, node] : fake.nodes) {
        // A failure exit deletes these two on purpose, so they are left out of the comparison.
        if (path == fake.Path("ver.info") || path == fake.Path("update.zip")) continue;
        // Directories count too, so a staging area left behind shows up as a difference.
        contents[path] = node.directory ? "<dir>" : std::string(node.bytes.begin(), node.bytes.end());
      }
      return contents;
    };
    const auto before = files();
    Platform platform = fake.platform();
    Result result;
    result.outcome = UpdateRun(platform, kServerBase, public_key_pem);
    // Equal contents are not enough: the count of renames shows that no file was moved away and
    // put back.
    result.files_as_before = files() == before && fake.CallsStartingWith("Files.Rename").empty() &&
                             fake.open_files == 0;
    // Stricter than files_as_before, because even a staging directory that was made and removed
    // again counts.
    result.untouched = result.files_as_before && fake.CallsStartingWith("Files.MakeDirectory").empty();
    // Looks at the release's own entries and compares their bytes; it says nothing about further
    // files in the directory.
    result.installed = std::all_of(release.begin(), release.end(), [&fake](const TestEntry& entry) {
      return fake.HasFile(entry.name) && fake.FileText(entry.name) == entry.content;
    });
    return result;
  }
};

TEST_F(SignedRunTest, SignedPackageOfTheOfferedVersionInstalls) {
  const Result result = RunWith(Signed(BuildZip(kRelease), vectors::kPrivateKeyPem),
                                vectors::kPublicKeyPem);
  EXPECT_EQ(result.outcome, kNormalEnd);
  EXPECT_TRUE(result.installed);
}

TEST_F(SignedRunTest, EveryOtherPackageIsRefusedBeforeAnythingIsTouched) {
  const std::string archive = BuildZip(kRelease);
  const std::string good = Signed(archive, vectors::kPrivateKeyPem);
  std::string not_a_signature = good;
  // A well-formed DER signature that signs nothing: r = s = 1.
  not_a_signature.replace(archive.size() + 37, 144, std::string("3006020101020101") + std::string(128, ' '));
  std::string wrong_length_field = good;
  // The end record now promises 180 bytes while 181 follow it.
  wrong_length_field[archive.size() - 2] = static_cast<char>(180);

  // The offered version is 2.0 and the installed one 1.0. A package with 1.5 would therefore be an
  // upgrade, yet it is refused because it is not what the server offered. "2.01" begins with
  // "2.0", so a comparison of beginnings would let it through. "VER.INFO" names the same file as
  // "ver.info" where case is ignored, so it would be unclear which of the two was checked.
  const std::map<std::string, std::string> cases = {
      {"unsigned", archive},
      {"comment cut short", good.substr(0, good.size() - 1)},
      {"comment one byte longer", good + " "},
      {"end record's comment length differs", wrong_length_field},
      {"signed by another key", Signed(archive, vectors::kOtherPrivateKeyPem)},
      {"well-formed, but not a signature", not_a_signature},
      {"signed, but its version is not the offered one",
       Signed(BuildZip({{"ver.info", "1.5"}, {"tuvel.exe", "MZ new main program"}}),
              vectors::kPrivateKeyPem)},
      {"signed, but the offered version is only its version's beginning",
       Signed(BuildZip({{"ver.info", "2.01"}, {"tuvel.exe", "MZ new main program"}}),
              vectors::kPrivateKeyPem)},
      {"signed, but without a version file",
       Signed(BuildZip({{"tuvel.exe", "MZ new main program"}}), vectors::kPrivateKeyPem)},
      {"signed, with a second version file",
       Signed(BuildZip({{"ver.info", "2.0"}, {"VER.INFO", "2.0"}, {"tuvel.exe", "MZ"}}),
              vectors::kPrivateKeyPem)},
  };
  for (const auto& [name, package] : cases) {
    const Result result = RunWith(package, vectors::kPublicKeyPem);
    EXPECT_EQ(result.outcome, Failure(FailureKind::kFilesFailure)) << name;
    // The refusal comes before staging, so not even a directory was made.
    EXPECT_TRUE(result.untouched) << name;
  }
}

TEST_F(SignedRunTest, OneFlippedByteAnywhereIsRefused) {
  const std::string good = Signed(BuildZip(kRelease), vectors::kPrivateKeyPem);
  // This format signs everything up to the comment, and the comment has one accepted form for a
  // signature, so there is no byte whose change may go unnoticed. The assertions stop at the first
  // one that does.
  for (std::size_t at = 0; at < good.size(); ++at) {
    std::string package = good;
    package[at] ^= 0x01;
    const Result result = RunWith(package, vectors::kPublicKeyPem);
    ASSERT_EQ(result.outcome, Failure(FailureKind::kFilesFailure)) << "byte " << at;
    ASSERT_TRUE(result.untouched) << "byte " << at;
  }
}

TEST_F(SignedRunTest, NoVersionToCompareWithRefusesEvenAGoodPackage) {
  // tuvel.exe missing and the server unreachable for the version check: the
  // run enters the update without a remote version.
  Scenario scenario;
  scenario.server.package = Signed(BuildZip(kRelease), vectors::kPrivateKeyPem);
  // Only the version file's address gets a 404; the package itself is still served, so the refusal
  // is not a failed download.
  scenario.server.fault = [](const HttpRequest& request, int) -> std::optional<HttpResponse> {
    if (request.url.find("ver.info") != std::string::npos) return Answer(404);
    return std::nullopt;
  };
  Platform platform = scenario.fake.platform();
  EXPECT_EQ(UpdateRun(platform, kServerBase, vectors::kPublicKeyPem),
            Failure(FailureKind::kFilesFailure));
  // A keyed build needs an offered version to hold the package against. With none it installs
  // nothing, even on a client that has no main program.
  EXPECT_FALSE(scenario.fake.HasFile("tuvel.exe"));
}

TEST_F(SignedRunTest, BuildWithoutAKeyInstallsSignedAndUnsignedAlike) {
  const std::string archive = BuildZip(kRelease);
  for (const std::string& package :
       {archive, Signed(archive, vectors::kPrivateKeyPem), Signed(archive, vectors::kOtherPrivateKeyPem)}) {
    // A package signed by the other key installs as well, which shows that the comment is not
    // looked at in this build.
    const Result result = RunWith(package, "");
    EXPECT_EQ(result.outcome, kNormalEnd);
    EXPECT_TRUE(result.installed);
  }
  // Nor is the package's version looked at.
  const Result older = RunWith(BuildZip({{"ver.info", "1.5"}, {"tuvel.exe", "MZ new main program"}}), "");
  EXPECT_EQ(older.outcome, kNormalEnd);
}

// ------------------------------------------------------------ version 2

// The archive as the release tool writes it: every entry's SHA-256 in the
// central directory.
std::string WrittenZip(const std::vector<TestEntry>& entries) {
  posix::OpensslVerifier crypto;
  MemoryOutput out;
  // BuildZip makes archives without the digests, so the tests for this format take theirs from the
  // writer.
  ZipWriter writer(out, crypto);
  for (const TestEntry& entry : entries) writer.AddEntry(entry.name, ToBytes(entry.content));
  writer.Finish();
  return out.bytes();
}

// Little-endian, as zip fields are. The top byte is made unsigned before its shift because 0x80 or
// more moved up by 24 bits does not fit an int. Four bytes must exist from the given position.
std::uint32_t Read32(const std::string& bytes, std::size_t at) {
  return static_cast<std::uint8_t>(bytes[at]) | static_cast<std::uint8_t>(bytes[at + 1]) << 8 |
         static_cast<std::uint8_t>(bytes[at + 2]) << 16 |
         static_cast<std::uint32_t>(static_cast<std::uint8_t>(bytes[at + 3])) << 24;
}

Sha256Digest Sha256Of(std::string_view bytes) {
  posix::OpensslVerifier crypto;
  std::unique_ptr<Sha256Hash> hash = crypto.StartSha256();
  hash->Update(ToBytes(bytes));
  return hash->Finish();
}

// The archive signed with version 2, made here from the format's description
// rather than by WriteSignedPackage: the signed bytes run from the central
// directory's offset, as the end record gives it, up to the comment.
std::string SignedDirectory(const std::string& archive, const char* private_key_pem) {
  Bytes bytes = ToBytes(archive);
  MakeSignable(bytes);
  const std::string signable(bytes.begin(), bytes.end());
  // The comment is not yet appended, so the end record is the last 22 bytes; the directory's
  // offset is its field at 16.
  const std::uint32_t directory = Read32(signable, signable.size() - 22 + 16);
  posix::OpensslSigner signer;
  const Bytes signature = signer.SignDigest(Der(private_key_pem, "PRIVATE KEY"),
                                            Sha256Of(std::string_view(signable).substr(directory)));
  return signable + SignatureComment(signature, SignatureVersion::kDirectory);
}

// The same format made by the code under test. Using it next to SignedDirectory shows that the
// product agrees with the written description and not merely with itself.
std::string WrittenAndSigned(const std::string& archive, const char* private_key_pem) {
  posix::OpensslVerifier verifier;
  posix::OpensslSigner signer;
  MemoryFile source(archive);
  MemoryOutput out;
  WriteSignedPackage(source, out, verifier, signer, Der(private_key_pem, "PRIVATE KEY"),
                     SignatureVersion::kDirectory);
  return out.bytes();
}

// Serves the bytes from `first` on only, as a client holds a package of which
// it has fetched the tail alone.
class TailOnlyFile final : public ReadableFile {
 public:
  TailOnlyFile(std::string bytes, std::uint64_t first) : bytes_(std::move(bytes)), first_(first) {}
  std::uint64_t Size() override { return bytes_.size(); }
  std::size_t ReadAt(std::uint64_t offset, std::span<std::uint8_t> buffer) override {
    // Throws instead of returning nothing, so a single read of the missing part fails the
    // verification visibly.
    if (offset < first_) throw SystemError(13, "read before the tail at " + std::to_string(offset));
    MemoryFile whole(bytes_);
    return whole.ReadAt(offset, buffer);
  }

 private:
  std::string bytes_;
  std::uint64_t first_;
};

TEST(SignatureVersion2Test, SignsTheDirectoryAndTheEndRecordAndVerifiesFromTheTailAlone) {
  const std::string archive = WrittenZip(kRelease);
  MemoryFile archive_file(archive);
  // Where the directory starts in the unsigned archive is also where it starts in the signed
  // package, since signing inserts nothing ahead of it.
  const std::uint64_t directory = ZipReader(archive_file).DirectoryExtent().start;
  const Bytes public_key = Der(vectors::kPublicKeyPem, "PUBLIC KEY");
  posix::OpensslVerifier verifier;

  const std::string written = WrittenAndSigned(archive, vectors::kPrivateKeyPem);
  ASSERT_EQ(written.size(), archive.size() + 181);
  EXPECT_EQ(written.substr(0, archive.size() - 2), archive.substr(0, archive.size() - 2));
  EXPECT_EQ(written.substr(archive.size() - 2, 2), std::string("\xB5\x00", 2));
  EXPECT_EQ(written.substr(archive.size(), 37), "tuvelu-signature/2 ecdsa-p256-sha256 ");
  for (const std::string& package : {written, SignedDirectory(archive, vectors::kPrivateKeyPem)}) {
    MemoryFile file(package);
    const PackageSignature found = ReadPackageSignature(file);
    EXPECT_EQ(found.version, SignatureVersion::kDirectory);
    // The span runs from the directory to the comment, which is all that TailOnlyFile is willing
    // to serve.
    EXPECT_EQ(found.signed_bytes, (ByteSpan{directory, archive.size()}));
    TailOnlyFile tail(package, directory);
    EXPECT_EQ(VerifyPackageSignature(tail, verifier, public_key), SignatureVersion::kDirectory);
    EXPECT_THROW(VerifyPackageSignature(tail, verifier, Der(vectors::kOtherPublicKeyPem, "PUBLIC KEY")),
                 SignatureError);
  }
  // Version 1 needs every byte.
  TailOnlyFile version_1(Signed(archive, vectors::kPrivateKeyPem), directory);
  // The error is that of the refused read, not a signature error: the whole-archive hash begins at
  // byte 0.
  EXPECT_THROW(VerifyPackageSignature(version_1, verifier, public_key), SystemError);

  // Only an archive a client would accept is signed with version 2: every
  // entry with its digest, the directory directly before the end record.
  posix::OpensslSigner signer;
  const auto sign = [&](const std::string& unsigned_archive) {
    MemoryFile source(unsigned_archive);
    MemoryOutput ignored;
    WriteSignedPackage(source, ignored, verifier, signer, Der(vectors::kPrivateKeyPem, "PRIVATE KEY"),
                       SignatureVersion::kDirectory);
  };
  // This archive lacks the digests, so its signature would say nothing about the entries'
  // contents.
  EXPECT_THROW(sign(BuildZip(kRelease)), SignatureError);
  std::string gap = archive;
  // One byte goes in directly before the 22-byte end record, so the directory no longer touches it
  // and the signed span would hold a byte that belongs to neither.
  gap.insert(archive.size() - 22, "x");
  EXPECT_THROW(sign(gap), SignatureError);
}

// Changes the four bytes at `at` so that the CRC-32 of `bytes` is `crc`: the
// CRC is affine in the bits of the message, so 32 chosen bits reach any value.
void ForceCrc32(std::string& bytes, std::size_t at, std::uint32_t crc) {
  const auto crc_of = [](const std::string& text) { return ContinueCrc32(0, ToBytes(text)); };
  // The change that flipping a bit makes to the CRC does not depend on the other bits. Each of the
  // 32 flips can therefore be measured alone and the results combined by exclusive or.
  const std::uint32_t base = crc_of(bytes);
  std::array<std::uint32_t, 32> effect{};  // of flipping bit i of the four bytes
  for (int bit = 0; bit < 32; ++bit) {
    std::string flipped = bytes;
    flipped[at + bit / 8] = static_cast<char>(flipped[at + bit / 8] ^ (1 << (bit % 8)));
    effect[bit] = crc_of(flipped) ^ base;
  }
  // Gaussian elimination over GF(2): which bits together give the change.
  std::array<std::uint64_t, 32> rows{};  // low 32: effect, high 32: the bits used
  // The high half records which flips a row stands for: the row of bit 3 starts with bit 35 set.
  // When rows are combined, both halves change together, so the record stays true.
  for (int bit = 0; bit < 32; ++bit) rows[bit] = effect[bit] | std::uint64_t{1} << (32 + bit);
  // The difference still to be produced; it shrinks to zero as the columns are worked through.
  std::uint64_t target = crc ^ base;
  std::uint32_t chosen = 0;
  for (int column = 0, row = 0; column < 32; ++column) {
    // Rows above the current one have been used for earlier columns, so the search begins at the
    // current row.
    int pivot = row;
    while (pivot < 32 && !(rows[pivot] >> column & 1)) ++pivot;
    // A failure here returns from this function only, with the bytes unchanged, and the caller
    // goes on. The 32 neighbouring bits are independent, so a pivot is found for each column.
    ASSERT_LT(pivot, 32);
    std::swap(rows[pivot], rows[row]);
    // Clears the column from the rows above as well as below, so that a row used later cannot
    // bring back a bit already settled.
    for (int other = 0; other < 32; ++other) {
      if (other != row && (rows[other] >> column & 1)) rows[other] ^= rows[row];
    }
    if (target >> column & 1) {
      // The mask keeps the record of flips out of the target; that half is collected in `chosen`
      // instead.
      target ^= rows[row] & 0xFFFFFFFFu;
      chosen ^= static_cast<std::uint32_t>(rows[row] >> 32);
    }
    ++row;
  }
  // Applies the chosen flips to the real bytes: bit 13, for example, is bit 5 of the second byte.
  for (int bit = 0; bit < 32; ++bit) {
    if (chosen >> bit & 1) bytes[at + bit / 8] = static_cast<char>(bytes[at + bit / 8] ^ (1 << (bit % 8)));
  }
}

// The fixed seed gives the same bytes in each run, so a failing offset can be reproduced; another
// seed gives another file of the same size.
std::string RandomText(std::size_t size, unsigned seed) {
  std::mt19937 random(seed);
  std::string text(size, '\0');
  for (char& c : text) c = static_cast<char>(random());
  return text;
}

// tuvel.exe incompressible: the writer stores its bytes as they are (deflate's
// stored block), so they can be changed in place in the package.
const std::vector<TestEntry> kRelease2 = {
    {"léame.txt", "versión nueva"},
    {"tuvel.exe", "MZ" + RandomText(400, 5)},
    {"ver.info", "2.0"},
};

TEST(SignatureVersion2Test, ForgedEntryKeepsItsSizeAndCrc32) {
  // The helper the table below relies on.
  std::string bytes = kRelease2[1].content;
  const std::uint32_t crc = ContinueCrc32(0, ToBytes(bytes));
  // The change at byte 100 alters the checksum, and the four bytes from 200 on are then adjusted
  // to bring it back. The result differs in at most five bytes and passes a check by size and
  // CRC-32.
  bytes[100] ^= 0x55;
  ForceCrc32(bytes, 200, crc);
  EXPECT_NE(bytes, kRelease2[1].content);
  EXPECT_EQ(ContinueCrc32(0, ToBytes(bytes)), crc);
}

TEST_F(SignedRunTest, Version2InstallsOnlyEntriesThatMatchTheirSignedDigests) {
  const std::string archive = WrittenZip(kRelease2);
  EXPECT_EQ(RunWith(WrittenAndSigned(archive, vectors::kPrivateKeyPem), vectors::kPublicKeyPem, "2.0",
                    kRelease2).outcome,
            kNormalEnd);
  const Result result = RunWith(SignedDirectory(archive, vectors::kPrivateKeyPem), vectors::kPublicKeyPem,
                                "2.0", kRelease2);
  EXPECT_EQ(result.outcome, kNormalEnd);
  EXPECT_TRUE(result.installed);

  // Signed by the publisher, but not what a client can check entry by entry.
  std::string wrong_digest = archive;
  const Sha256Digest digest = Sha256Of(kRelease2[0].content);
  // Looks for the raw 32 bytes of the first entry's digest, which the writer put into the
  // directory.
  const std::size_t at = wrong_digest.find(std::string(digest.begin(), digest.end()));
  ASSERT_NE(at, std::string::npos);
  // The digest is changed before signing, so the signature itself verifies. The mismatch shows
  // only when the entry is hashed.
  wrong_digest[at] ^= 1;
  const std::map<std::string, std::string> refused = {
      {"no digests", SignedDirectory(BuildZip(kRelease2), vectors::kPrivateKeyPem)},
      {"a digest that is not its entry's", SignedDirectory(wrong_digest, vectors::kPrivateKeyPem)},
  };
  for (const auto& [name, package] : refused) {
    const Result refusal = RunWith(package, vectors::kPublicKeyPem, "2.0", kRelease2);
    EXPECT_EQ(refusal.outcome, Failure(FailureKind::kFilesFailure)) << name;
    // Entries are checked as they are staged, so a staging directory may have come and gone; the
    // application's files must still be as they were.
    EXPECT_TRUE(refusal.files_as_before) << name;
  }
}

// Whatever is done to a signed package, the keyed run refuses it with the
// application's files as they were, or installs exactly the signed files: a
// byte it accepts changed was never used.
TEST_F(SignedRunTest, Version2GivesNothingAway) {
  const std::string archive = WrittenZip(kRelease2);
  const std::string good = WrittenAndSigned(archive, vectors::kPrivateKeyPem);
  MemoryFile archive_file(archive);
  const ZipReader zip(archive_file);
  // Offsets are taken from the unsigned archive and used on the signed one. That works because
  // signing changes two bytes in the end record and appends the comment, so nothing before them
  // moves.
  const std::size_t directory = zip.DirectoryExtent().start;
  std::vector<ByteSpan> extents;
  for (const ZipEntry& entry : zip.entries()) extents.push_back(zip.EntryExtent(entry));
  // The second extent, in step with the position of tuvel.exe in the release list.
  const ByteSpan exe = extents[1];
  const std::string& exe_bytes = kRelease2[1].content;
  // Can be found in the package because the writer stored these bytes without compressing them.
  const std::size_t exe_data = good.find(exe_bytes);
  ASSERT_NE(exe_data, std::string::npos);

  const auto piece = [&](const ByteSpan& span) { return good.substr(span.start, span.size()); };
  // The executable's bytes changed in place, its size and CRC-32 kept.
  std::string forged_exe = exe_bytes;
  forged_exe[100] ^= 0x55;
  // With size and CRC-32 kept, the signed digest is the one thing left that can tell the forged
  // executable from the real one.
  ForceCrc32(forged_exe, 200, ContinueCrc32(0, ToBytes(exe_bytes)));
  std::string forged = good;
  // The replacement has the same length, so the directory's offsets stay right.
  forged.replace(exe_data, forged_exe.size(), forged_exe);
  // ... and its digest in the directory changed to match.
  std::string forged_with_digest = forged;
  const Sha256Digest exe_digest = Sha256Of(exe_bytes);
  const Sha256Digest forged_digest = Sha256Of(forged_exe);
  // Now the entry matches its digest, but the directory is no longer what was signed.
  forged_with_digest.replace(forged_with_digest.find(std::string(exe_digest.begin(), exe_digest.end())), 32,
                             std::string(forged_digest.begin(), forged_digest.end()));
  std::string version_1_comment = good;
  // The character at 17 is the format's number, which the signature does not cover. Changing it
  // makes the reader check the signature against the whole archive instead, where it does not fit.
  version_1_comment[archive.size() + 17] = '1';
  // A release with the same names and sizes, properly signed, in which only the bytes of tuvel.exe
  // differ. Its tail verifies on its own, so the digests have to catch the exchange.
  const std::string other_release = WrittenAndSigned(
      WrittenZip({kRelease2[0], {"tuvel.exe", "MZ" + RandomText(400, 6)}, kRelease2[2]}), vectors::kPrivateKeyPem);
  const auto inserted = [&](std::size_t at, const std::string& bytes) {
    std::string package = good;
    package.insert(at, bytes);
    return package;
  };
  const auto removed = [&](std::size_t at) {
    std::string package = good;
    package.erase(at, 1);
    return package;
  };

  std::vector<std::pair<std::string, std::string>> edits = {
      {"a byte inserted at the start", inserted(0, "\x00")},
      {"the first byte removed", removed(0)},
      {"a byte inserted between entries", inserted(extents[1].start, "\x00")},
      {"a byte removed between entries", removed(extents[1].start - 1)},
      {"a byte inserted before the directory", inserted(directory, "\x00")},
      {"a byte removed before the directory", removed(directory - 1)},
      {"a byte appended", good + " "},
      {"two entries swapped", good.substr(0, extents[0].start) + piece(extents[1]) + piece(extents[0]) +
                                  good.substr(extents[1].limit)},
      {"an entry moved to the end", good.substr(0, exe.start) + good.substr(exe.limit, directory - exe.limit) +
                                        piece(exe) + good.substr(directory)},
      {"an entry copied before the directory", inserted(directory, piece(exe))},
      {"an entry's data changed, its size and CRC-32 kept", forged},
      {"... and its digest in the directory changed to match", forged_with_digest},
      {"the comment says version 1", version_1_comment},
      {"signed by another key", WrittenAndSigned(archive, vectors::kOtherPrivateKeyPem)},
      {"another release's signed tail on these entries",
       good.substr(0, directory) + other_release.substr(directory)},
  };
  // Adds one edit for each byte of the package, entries, directory, end record and comment alike.
  for (std::size_t at = 0; at < good.size(); ++at) {
    std::string package = good;
    package[at] ^= 0x01;
    edits.emplace_back("byte " + std::to_string(at) + " flipped", package);
  }
  int installed = 0;
  for (const auto& [what, package] : edits) {
    const Result result = RunWith(package, vectors::kPublicKeyPem, "2.0", kRelease2);
    // Both ends are allowed, but each has its condition: an accepted package must have installed
    // the signed contents, and a refused one must have left the files alone.
    if (result.outcome == kNormalEnd) {
      ASSERT_TRUE(result.installed) << what << ": installed files that were not signed";
      ++installed;
    } else {
      ASSERT_EQ(result.outcome, Failure(FailureKind::kFilesFailure)) << what;
      ASSERT_TRUE(result.files_as_before) << what;
    }
  }
  // Some bytes are never read: the local headers' times, say.
  EXPECT_GT(installed, 0);
}

// ------------------------------------------------------------ rollback

// The record of the highest installed version: raised step by step, only
// upwards, and readable whichever step a failure or a cut stops it at.
class VersionRecordTest : public ::testing::Test {
 protected:
  std::optional<std::string> Read() { return ReadVersionRecord(app_); }
  // Gives null when there is no record, which lets a test tell a missing record from one that
  // cannot be read. The node is looked up afresh at each call because a raise replaces the file.
  const FakePlatform::Node* Record() {
    auto found = fake_.nodes.find(fake_.Path(".tuvelu-highest"));
    return found == fake_.nodes.end() ? nullptr : &found->second;
  }

  FakePlatform fake_;
  // Declared after the fake because its initializer reads the fake's directory and separator, and
  // members are initialized in order of declaration.
  AppDirectory app_{fake_, fake_.app_dir, fake_.separator};
};

TEST_F(VersionRecordTest, RaisedDurablyAndOnlyUpwards) {
  EXPECT_EQ(Read(), std::nullopt);
  KeepHighestVersion(app_, "");
  EXPECT_EQ(Record(), nullptr);
  KeepHighestVersion(app_, "2.0");
  ASSERT_NE(Record(), nullptr);
  EXPECT_TRUE(Record()->hidden);
  EXPECT_EQ(Read(), "2.0");
  const std::string part = fake_.Path(".tuvelu-highest.part");
  const auto flush = std::find(fake_.calls.begin(), fake_.calls.end(), "Files.FlushFile " + part);
  const auto rename = std::find(fake_.calls.begin(), fake_.calls.end(),
                                "Files.RenameDurably " + part + " -> " + fake_.Path(".tuvelu-highest"));
  // The contents must reach the disk before the final name points to them; otherwise a power cut
  // could leave the record's name on a file without its text. A rename that was not found would be
  // the end of the list and pass this comparison, hence the next check.
  EXPECT_LT(flush, rename);
  EXPECT_NE(rename, fake_.calls.end());

  fake_.calls.clear();
  // Versions are compared as text, so "10.0" is below "2.0" because '1' comes before '2', and "2"
  // is below it because it is its beginning. An equal version is no raise either, and the file is
  // not opened for writing.
  for (const char* lower : {"1.5", "2.0", "10.0", "2"}) KeepHighestVersion(app_, lower);
  EXPECT_TRUE(fake_.CallsStartingWith("Files.OpenWrite").empty());
  EXPECT_EQ(Read(), "2.0");
  // The longer text counts as higher than its own beginning, so the line break becomes part of the
  // record.
  KeepHighestVersion(app_, "2.0\r\n");
  EXPECT_EQ(Read(), "2.0\r\n");
  EXPECT_FALSE(fake_.HasFile(".tuvelu-highest.old"));
  EXPECT_FALSE(fake_.HasFile(".tuvelu-highest.part"));

  // The same version as the record is accepted, "2.1" is above it at its third character, and
  // plain "2.0" is now below it, since the record ends in a line break.
  EXPECT_NO_THROW(RefuseVersionBelowRecord(app_, "2.0\r\n"));
  EXPECT_NO_THROW(RefuseVersionBelowRecord(app_, "2.1"));
  EXPECT_THROW(RefuseVersionBelowRecord(app_, "2.0"), SignatureError);
  EXPECT_THROW(RefuseVersionBelowRecord(app_, "1.5"), SignatureError);
}

TEST_F(VersionRecordTest, ARaiseStoppedAtAnyStepLeavesTheOldRecordOrTheNew) {
  KeepHighestVersion(app_, "2.0");
  fake_.calls.clear();
  KeepHighestVersion(app_, "2.1");
  // A complete raise is run once to count its platform calls. Each count below then stands for one
  // place at which the raise can stop.
  const std::size_t steps = fake_.calls.size();
  // Keeps the loop from passing with nothing tested.
  ASSERT_GE(steps, 5u);
  for (std::size_t stop = 0; stop < steps; ++stop) {
    FakePlatform fake;
    AppDirectory app(fake, fake.app_dir, fake.separator);
    KeepHighestVersion(app, "2.0");
    std::size_t seen = 0;
    // Fails exactly one call, the one whose position equals `stop`, and lets those after it
    // succeed. The counter starts after the first raise, so that one is not disturbed.
    fake.fail_when = [&](const std::string&) { return seen++ == stop; };
    // Whether the raise throws depends on the step that failed; either way the record has to be
    // readable afterwards.
    try {
      KeepHighestVersion(app, "2.1");
    } catch (const SystemError&) {
    }
    fake.fail_when = nullptr;
    const std::optional<std::string> kept = ReadVersionRecord(app);
    // Reading "2.0" or "2.1" is right. No record, or an unreadable one, would lose the protection
    // against older packages.
    ASSERT_TRUE(kept == "2.0" || kept == "2.1") << "stopped at step " << stop;
    // The next raise finishes, whatever was left behind.
    KeepHighestVersion(app, "2.1");
    EXPECT_EQ(ReadVersionRecord(app), "2.1") << "stopped at step " << stop;
    EXPECT_FALSE(fake.HasFile(".tuvelu-highest.old")) << "stopped at step " << stop;
  }
}

// A damaged record refuses nothing and is rebuilt by the next raise; only a
// readable, higher record refuses.
TEST_F(VersionRecordTest, ARecordThatCannotBeReadIsRebuiltAndRefusesNothing) {
  // In the case with one changed byte the text after the header is 3.0. Were it still believed,
  // the raise to 2.0 would be skipped and 2.1 refused at the end of the loop.
  const struct {
    const char* what;
    std::string text;
    bool directory;
  } cases[] = {
      {"bare version", "2.0", false},
      {"header alone", std::string(kRecordHeader), false},
      {"another format", "tuvelu highest installed version 2\n2.0", false},
      {"one byte changed", "tuvelu highest installed versioN 1\n3.0", false},
      {"a folder", "", true},
  };
  for (const auto& c : cases) {
    FakePlatform fake;
    AppDirectory app(fake, fake.app_dir, fake.separator);
    if (c.directory) {
      fake.PutDirectory(".tuvelu-highest");
    } else {
      fake.PutFile(".tuvelu-highest", c.text);
    }
    // Reading reports the damage, while the check that follows swallows it and lets even 1.0 pass.
    EXPECT_THROW(ReadVersionRecord(app), SystemError) << c.what;
    EXPECT_NO_THROW(RefuseVersionBelowRecord(app, "1.0")) << c.what;
    // The raise replaces whatever is in the way, a folder included, and from then on the record
    // refuses lower versions again.
    KeepHighestVersion(app, "2.0");
    EXPECT_EQ(ReadVersionRecord(app), "2.0") << c.what;
    EXPECT_THROW(RefuseVersionBelowRecord(app, "1.5"), SignatureError) << c.what;
    EXPECT_NO_THROW(RefuseVersionBelowRecord(app, "2.1")) << c.what;
  }
}

// A keyed client at 2.0, its record seeded by its first start; a server under
// an attacker's control makes one run fail, which deletes ver.info, then
// offers a genuine signed 1.5.
class RollbackTest : public ::testing::Test {
 protected:
  // No record is put in place; the first run with a key has to create it from the installed
  // version.
  RollbackTest() {
    scenario_.fake.PutFile("ver.info", "2.0");
    scenario_.fake.PutFile("tuvel.exe", "MZ 2.0");
    scenario_.server.version = "2.0";
  }
  // Each call is a new start on the same fake, so files, the record and the list of calls carry
  // over from one run to the next.
  RunOutcome Run(const char* key = vectors::kPublicKeyPem) {
    Platform platform = scenario_.fake.platform();
    return UpdateRun(platform, kServerBase, key);
  }
  // Version and package are set apart, so the server can announce a version and deliver something
  // that does not fit it.
  void Offer(const std::string& version, const std::string& package) {
    scenario_.server.version = version;
    scenario_.server.package = package;
  }
  // A genuine release of the given version; its main program names the version, so the installed
  // file shows which one is in place.
  static std::string Release(const std::string& version) {
    return Signed(BuildZip({{"ver.info", version}, {"tuvel.exe", "MZ " + version}}),
                  vectors::kPrivateKeyPem);
  }
  std::optional<std::string> Recorded() {
    AppDirectory app(scenario_.fake, scenario_.fake.app_dir, scenario_.fake.separator);
    return ReadVersionRecord(app);
  }

  Scenario scenario_;
};

TEST_F(RollbackTest, AnOlderSignedPackageIsRefusedAfterAFailedRunAndANewerOneInstalls) {
  EXPECT_EQ(Run(), kNormalEnd);
  EXPECT_EQ(Recorded(), "2.0");  // seeded by the first start that read a version

  // The higher version draws the client into an update that cannot succeed, and the failure exit
  // deletes "ver.info". From here on the record is the one place that still knows 2.0.
  Offer("2.1", "not a package");
  EXPECT_EQ(Run(), Failure(FailureKind::kFilesFailure));
  ASSERT_FALSE(scenario_.fake.HasFile("ver.info"));
  EXPECT_EQ(Recorded(), "2.0");  // no failure exit removes it

  Offer("1.5", Release("1.5"));
  // The list still holds the earlier runs' calls, which would spoil the two checks for staging and
  // renaming below.
  scenario_.fake.calls.clear();
  // The signature is good and the version is the offered one, so the record alone stands in the
  // way.
  EXPECT_EQ(Run(), Failure(FailureKind::kFilesFailure));
  EXPECT_EQ(scenario_.fake.FileText("tuvel.exe"), "MZ 2.0");
  EXPECT_TRUE(scenario_.fake.CallsStartingWith("Files.MakeDirectory").empty());
  EXPECT_TRUE(scenario_.fake.CallsStartingWith("Files.Rename").empty());
  EXPECT_EQ(Recorded(), "2.0");

  // The same version again installs: a failed installation of it is redone.
  Offer("2.0", Release("2.0"));
  EXPECT_EQ(Run(), kNormalEnd);
  EXPECT_EQ(scenario_.fake.FileText("ver.info"), "2.0");

  Offer("2.1", Release("2.1"));
  EXPECT_EQ(Run(), kNormalEnd);
  EXPECT_EQ(scenario_.fake.FileText("tuvel.exe"), "MZ 2.1");
  EXPECT_EQ(Recorded(), "2.1");
}

// One changed byte in the record: the start rebuilds it from the installed
// version, so an update installs, and an older package is still refused once
// a failure exit has removed "ver.info".
TEST_F(RollbackTest, ADamagedRecordIsRebuiltFromTheInstalledVersion) {
  EXPECT_EQ(Run(), kNormalEnd);
  // Byte 3 is the 'e' in the header's first word, and flipping 0x20 turns it into 'E', so the
  // header no longer matches and the whole record is unreadable.
  const auto damage = [this] { scenario_.fake.nodes.at(scenario_.fake.Path(".tuvelu-highest")).bytes[3] ^= 0x20; };
  damage();
  // "ver.info" is still there, so the start has a version from which to write the record anew.
  EXPECT_EQ(Run(), kNormalEnd);
  EXPECT_EQ(Recorded(), "2.0");

  damage();
  Offer("2.1", "not a package");
  // This run meets the damaged record and rebuilds it before its failure exit deletes "ver.info".
  // In the opposite order the 1.5 offered next would install.
  EXPECT_EQ(Run(), Failure(FailureKind::kFilesFailure));
  Offer("1.5", Release("1.5"));
  EXPECT_EQ(Run(), Failure(FailureKind::kFilesFailure));
  EXPECT_EQ(scenario_.fake.FileText("tuvel.exe"), "MZ 2.0");

  // This time there is no "ver.info" to rebuild from. The unreadable record refuses nothing, so
  // 2.1 installs and writes a new record.
  damage();
  Offer("2.1", Release("2.1"));
  EXPECT_EQ(Run(), kNormalEnd);
  EXPECT_EQ(scenario_.fake.FileText("tuvel.exe"), "MZ 2.1");
  EXPECT_EQ(Recorded(), "2.1");
}

TEST_F(RollbackTest, AnInstallationWhoseRecordCannotBeRaisedIsUndone) {
  EXPECT_EQ(Run(), kNormalEnd);
  Offer("2.1", Release("2.1"));
  scenario_.fake.fail_when = [&](const std::string& call) {
    // Matching by beginning also catches the ".part" file through which the record is written. The
    // failure therefore strikes while the record is being raised.
    return call.rfind("Files.OpenWrite " + scenario_.fake.Path(".tuvelu-highest"), 0) == 0;
  };
  EXPECT_EQ(Run(), Failure(FailureKind::kFilesFailure));
  // If the new files stayed while the record still said 2.0, a later 2.0 package could replace
  // them. The installation is therefore taken back together with the raise.
  EXPECT_EQ(scenario_.fake.FileText("tuvel.exe"), "MZ 2.0");
  EXPECT_EQ(Recorded(), "2.0");
}

TEST_F(RollbackTest, ABuildWithoutAKeyKeepsNoRecordAndInstallsOlderVersions) {
  EXPECT_EQ(Run(""), kNormalEnd);
  Offer("2.1", "not a package");
  EXPECT_EQ(Run(""), Failure(FailureKind::kFilesFailure));
  Offer("1.5", Release("1.5"));
  // The same course of events as with a key, but with neither record nor signature check the older
  // package replaces the 2.0 program.
  EXPECT_EQ(Run(""), kNormalEnd);
  EXPECT_EQ(scenario_.fake.FileText("tuvel.exe"), "MZ 1.5");
  EXPECT_EQ(Recorded(), std::nullopt);
}

}  // namespace
}  // namespace tuvelu::testing
