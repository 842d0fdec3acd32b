/*
 * Writes and checks the signature that a package carries as its archive comment. On the signing
 * side, WriteSignedPackage copies the archive while hashing it, signs the digest and appends the
 * text made by SignatureComment. On the checking side, VerifyPackageSignature has
 * ReadPackageSignature find the comment and the signed span, hashes that span and hands digest and
 * signature to the verifier. Both sides must agree on the same bytes: the end record is hashed
 * with the comment length already set to the signature comment's size, and the comment itself is
 * never hashed.
 */
#include "package/package_signature.h"

#include <algorithm>
#include <array>

#include "package/zip_format.h"
#include "platform/key_encoding.h"

namespace tuvelu {
namespace {

using zip_format::kEndRecordSize;
constexpr std::size_t kCommentLengthOffset = zip_format::kEndRecordCommentLengthOffset;
constexpr std::size_t kHashBlock = 256 * 1024;
constexpr char kHexDigits[] = "0123456789abcdef";

// Upper-case digits give -1 on purpose: SignatureComment writes lower case, and the comment has
// just one accepted spelling.
int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

// The caller passes at least four bytes, lowest first as ZIP stores them. The cast on the top byte
// keeps its shift out of the sign bit of int.
bool StartsWithEndRecordSignature(std::span<const std::uint8_t> record) {
  const std::uint32_t signature = record[0] | record[1] << 8 | record[2] << 16 |
                                  static_cast<std::uint32_t>(record[3]) << 24;
  return signature == zip_format::kEndRecordSignature;
}

std::uint32_t Read32(std::span<const std::uint8_t> bytes, std::size_t at) {
  return bytes[at] | bytes[at + 1] << 8 | bytes[at + 2] << 16 | static_cast<std::uint32_t>(bytes[at + 3]) << 24;
}

constexpr std::size_t kDirectorySizeOffset = 12;
constexpr std::size_t kDirectoryOffsetOffset = 16;

// Where the central directory starts, given the end record at `end_offset`;
// nullopt unless the directory lies directly before the record (no gap, no
// ZIP64 record between them).
std::optional<std::uint64_t> DirectoryStart(std::span<const std::uint8_t> record, std::uint64_t end_offset) {
  // Both fields are 32 bits wide but added as 64, so the sum cannot wrap round to a false match. A
  // directory of 300 bytes at offset 1000 needs its end record at 1300; with the record at 1310
  // the result is nullopt.
  const std::uint64_t size = Read32(record, kDirectorySizeOffset);
  const std::uint64_t offset = Read32(record, kDirectoryOffsetOffset);
  if (offset + size != end_offset) return std::nullopt;
  return offset;
}

std::string_view PrefixOf(SignatureVersion version) {
  return version == SignatureVersion::kDirectory ? kSignaturePrefixDirectory : kSignaturePrefixWholeArchive;
}

// The length field is stored low byte first: 181 appears as 0xB5, 0x00. Needs the whole end
// record, since the length is its last field.
bool IsEndRecordWithSignatureComment(std::span<const std::uint8_t> record) {
  return StartsWithEndRecordSignature(record) &&
         (record[kCommentLengthOffset] | record[kCommentLengthOffset + 1] << 8) ==
             kSignatureCommentSize;
}

}  // namespace

// Two hex digits go to each byte, so 72 bytes is the longest signature that fits. One of 70 bytes
// fills 140 characters and gets 4 blanks, which keeps the comment's size constant and lets a
// reader find it by counting back from the end.
std::string SignatureComment(std::span<const std::uint8_t> der_signature, SignatureVersion version) {
  if (der_signature.size() * 2 > kSignatureHexSize) {
    throw SignatureError("a signature of " + std::to_string(der_signature.size()) +
                         " bytes does not fit the comment");
  }
  std::string comment(PrefixOf(version));
  for (std::uint8_t byte : der_signature) {
    comment += kHexDigits[byte >> 4];
    comment += kHexDigits[byte & 0xF];
  }
  comment.resize(kSignatureCommentSize, ' ');
  return comment;
}

std::optional<CommentSignature> SignatureOfComment(std::string_view comment) {
  if (comment.size() != kSignatureCommentSize) return std::nullopt;
  SignatureVersion version;
  if (comment.starts_with(kSignaturePrefixWholeArchive)) {
    version = SignatureVersion::kWholeArchive;
  } else if (comment.starts_with(kSignaturePrefixDirectory)) {
    version = SignatureVersion::kDirectory;
  } else {
    return std::nullopt;
  }
  const std::string_view field = comment.substr(PrefixOf(version).size());
  // A signature that fills the field has no blank, and find gives npos; the minimum turns that
  // into the field's size.
  const std::size_t hex_size = std::min(field.find(' '), field.size());
  // Past the first blank only blanks may follow, so digits after a gap are refused rather than
  // ignored.
  if (hex_size % 2 != 0 || field.find_first_not_of(' ', hex_size) != std::string_view::npos) {
    return std::nullopt;
  }
  std::vector<std::uint8_t> der;
  for (std::size_t i = 0; i < hex_size; i += 2) {
    const int high = HexValue(field[i]);
    const int low = HexValue(field[i + 1]);
    if (high < 0 || low < 0) return std::nullopt;
    der.push_back(static_cast<std::uint8_t>(high << 4 | low));
  }
  // Only the one DER encoding of a P-256 signature counts as a signature.
  if (!EcdsaSignatureToRaw(der)) return std::nullopt;
  return CommentSignature{version, std::move(der)};
}

PackageSignature ReadPackageSignature(ReadableFile& package) {
  // The end record and comment together are 22 + 181 = 203 bytes, read in one go from the end. The
  // size test comes first because the offset is an unsigned difference.
  constexpr std::size_t kTailSize = kEndRecordSize + kSignatureCommentSize;
  const std::uint64_t size = package.Size();
  if (size < kTailSize) throw SignatureError("the package is too short to be signed");
  std::array<std::uint8_t, kTailSize> tail{};
  if (package.ReadAt(size - kTailSize, tail) != tail.size()) {
    throw SignatureError("the package ends early");
  }
  if (!IsEndRecordWithSignatureComment(std::span(tail).first(kEndRecordSize))) {
    throw SignatureError("the package carries no signature comment");
  }
  const std::string_view comment(reinterpret_cast<const char*>(tail.data() + kEndRecordSize),
                                 kSignatureCommentSize);
  std::optional<CommentSignature> found = SignatureOfComment(comment);
  if (!found) throw SignatureError("the package's comment is not a signature");
  // The signed bytes stop where the comment starts, so they include the end record with its
  // comment length.
  const std::uint64_t signed_limit = size - kSignatureCommentSize;
  std::uint64_t signed_start = 0;
  if (found->version == SignatureVersion::kDirectory) {
    // The end record starts at the beginning of the tail, which is where the directory has to
    // stop.
    const std::optional<std::uint64_t> directory =
        DirectoryStart(std::span(tail).first(kEndRecordSize), size - kTailSize);
    if (!directory) {
      throw SignatureError("the package's central directory does not lie directly before its end record");
    }
    signed_start = *directory;
  }
  return {found->version, {signed_start, signed_limit}, std::move(found->der)};
}

Sha256Digest HashFileSpan(ReadableFile& file, ByteSpan span, SignatureVerifier& crypto) {
  std::unique_ptr<Sha256Hash> hash = crypto.StartSha256();
  // An empty span gives an empty block, the loop does not run, and the result is the digest of no
  // bytes.
  std::vector<std::uint8_t> block(static_cast<std::size_t>(std::min<std::uint64_t>(kHashBlock, span.size())));
  for (std::uint64_t offset = span.start; offset < span.limit;) {
    const auto wanted = static_cast<std::size_t>(std::min<std::uint64_t>(block.size(), span.limit - offset));
    const std::span<std::uint8_t> piece(block.data(), wanted);
    // A short read is an error and not the end of the data; otherwise a digest of fewer bytes
    // would be returned as that of the span.
    if (file.ReadAt(offset, piece) != wanted) throw SignatureError("the package ends early");
    hash->Update(piece);
    offset += wanted;
  }
  return hash->Finish();
}

Sha256Digest HashFilePrefix(ReadableFile& file, std::uint64_t size, SignatureVerifier& crypto) {
  return HashFileSpan(file, {0, size}, crypto);
}

SignatureVersion VerifyPackageSignature(ReadableFile& package, SignatureVerifier& crypto,
                                        std::span<const std::uint8_t> public_key) {
  const PackageSignature signature = ReadPackageSignature(package);
  const Sha256Digest digest = HashFileSpan(package, signature.signed_bytes, crypto);
  if (!crypto.VerifyDigest(public_key, digest, signature.der)) {
    throw SignatureError("the package's signature does not verify with the publisher's key");
  }
  return signature.version;
}

std::uint64_t WriteSignedPackage(ReadableFile& archive, WritableFile& out, SignatureVerifier& crypto,
                                 SignatureMaker& signer, std::span<const std::uint8_t> private_key,
                                 SignatureVersion version) {
  // The key is parsed before anything reaches `out`, and its public point is needed again after
  // signing.
  const std::optional<P256PrivateKey> key = P256PrivateKeyOf(private_key);
  if (!key) throw SignatureError("not a PKCS#8 private key of a P-256 key pair with its public point");
  const std::uint64_t size = archive.Size();
  std::array<std::uint8_t, kEndRecordSize> end_record{};
  // The size test stands first so that the subtraction after it cannot wrap.
  if (size < kEndRecordSize || archive.ReadAt(size - kEndRecordSize, end_record) != kEndRecordSize ||
      !StartsWithEndRecordSignature(end_record) ||
      end_record[kCommentLengthOffset] != 0 || end_record[kCommentLengthOffset + 1] != 0) {
    throw SignatureError("the archive does not end in an end record without a comment");
  }
  std::uint64_t signed_start = 0;
  if (version == SignatureVersion::kDirectory) {
    const std::optional<std::uint64_t> directory = DirectoryStart(end_record, size - kEndRecordSize);
    if (!directory) {
      throw SignatureError("the archive's central directory does not lie directly before its end record");
    }
    signed_start = *directory;
    // For version 2 the digests in the directory are all that ties the signature to the entries'
    // contents, so one entry without a digest stops the signing. A ZipError becomes a
    // SignatureError, the type raised for the other refusals here.
    try {
      const ZipReader zip(archive);
      for (const ZipEntry& entry : zip.entries()) {
        if (!entry.sha256) throw SignatureError("entry '" + entry.name + "' carries no digest");
      }
    } catch (const ZipError& error) {
      throw SignatureError(error.what());
    }
  }

  std::unique_ptr<Sha256Hash> hash = crypto.StartSha256();
  std::vector<std::uint8_t> block(static_cast<std::size_t>(std::min<std::uint64_t>(kHashBlock, size)));
  // With no comment, the archive's last two bytes are the comment length. They are left out of the
  // copy because the new length takes their place.
  const std::uint64_t before_length = size - 2;
  for (std::uint64_t offset = 0; offset < before_length;) {
    auto wanted = static_cast<std::size_t>(std::min<std::uint64_t>(block.size(), before_length - offset));
    // A piece never straddles the start of the signed bytes.
    if (offset < signed_start) wanted = static_cast<std::size_t>(std::min<std::uint64_t>(wanted, signed_start - offset));
    const std::span<std::uint8_t> piece(block.data(), wanted);
    if (archive.ReadAt(offset, piece) != wanted) throw SignatureError("the archive ends early");
    // With the signed bytes starting at 300000, the first piece is 262144 bytes and the second is
    // cut to 37856. Both are copied unhashed, and hashing begins exactly at 300000.
    if (offset >= signed_start) hash->Update(piece);
    out.Append(piece);
    offset += wanted;
  }
  const auto pass_on = [&](std::span<const std::uint8_t> bytes) {
    hash->Update(bytes);
    out.Append(bytes);
  };
  const std::uint8_t comment_length[] = {static_cast<std::uint8_t>(kSignatureCommentSize & 0xFF),
                                         static_cast<std::uint8_t>(kSignatureCommentSize >> 8)};
  pass_on(comment_length);
  const Sha256Digest digest = hash->Finish();

  // By now `out` holds all but the comment, so a throw from here on leaves it incomplete.
  const std::vector<std::uint8_t> signature = signer.SignDigest(private_key, digest);
  // A key file whose public point is not its secret's would sign packages
  // that no client built with that public key accepts.
  if (!crypto.VerifyDigest(P256SubjectPublicKeyInfo(key->point), digest, signature)) {
    throw SignatureError("the private key's signature does not verify with its own public key");
  }
  const std::string comment = SignatureComment(signature, version);
  out.Append(std::span(reinterpret_cast<const std::uint8_t*>(comment.data()), comment.size()));
  // The length bytes were replaced and not added, so only the comment makes the file longer.
  return size + kSignatureCommentSize;
}

// Works in place and appends nothing: afterwards the record announces a comment of 181 bytes that
// the caller still has to add. A second call on the same bytes raises, since the length is no
// longer zero.
void MakeSignable(std::vector<std::uint8_t>& archive) {
  if (archive.size() < kEndRecordSize) throw SignatureError("not a ZIP archive");
  const std::span<std::uint8_t> record = std::span(archive).last(kEndRecordSize);
  if (!StartsWithEndRecordSignature(record) ||
      record[kCommentLengthOffset] != 0 || record[kCommentLengthOffset + 1] != 0) {
    throw SignatureError("the archive does not end in an end record without a comment");
  }
  record[kCommentLengthOffset] = static_cast<std::uint8_t>(kSignatureCommentSize & 0xFF);
  record[kCommentLengthOffset + 1] = static_cast<std::uint8_t>(kSignatureCommentSize >> 8);
}

}  // namespace tuvelu
