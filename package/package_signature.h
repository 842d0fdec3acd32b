#pragma once

// The publisher's signature of a package. It travels inside the ZIP archive,
// as the archive comment, so the server still holds two objects and every ZIP
// tool still reads the package:
//
//   comment = "tuvelu-signature/V ecdsa-p256-sha256 " (37 bytes, V = 1 or 2)
//             + the DER ECDSA-Sig-Value in lower-case hex, padded with
//               spaces to 144 characters
//   (always 181 bytes)
//
// The signature is ECDSA over P-256 with SHA-256 of the signed bytes, which
// end with the end-of-central-directory record, whose comment-length field
// already holds 181:
//   version 1: every byte of the archive before the comment;
//   version 2: the central directory and the end record, which must follow
//              it directly: the tail without the comment. The directory
//              carries each entry's SHA-256 (zip_format.h), so a client
//              checks what the package holds from its tail alone, before it
//              fetches an entry, and then each entry against its digest as it
//              inflates it (ExtractVerified). Local headers and the bytes
//              between entries are signed by neither: nothing reads them but
//              the extraction, whose output the digest checks.
// Either is exactly what `openssl dgst -sha256 -sign KEY -out SIG SIGNED`
// makes of a file SIGNED holding those bytes.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "package/zip_reader.h"
#include "platform/services.h"
#include "platform/signing.h"

namespace tuvelu {

enum class SignatureVersion {
  kWholeArchive = 1,  // every byte before the comment
  kDirectory = 2,     // the central directory and the end record
};

inline constexpr std::string_view kSignaturePrefixWholeArchive = "tuvelu-signature/1 ecdsa-p256-sha256 ";
inline constexpr std::string_view kSignaturePrefixDirectory = "tuvelu-signature/2 ecdsa-p256-sha256 ";
inline constexpr std::size_t kSignatureHexSize = 144;
inline constexpr std::size_t kSignatureCommentSize = kSignaturePrefixWholeArchive.size() + kSignatureHexSize;
static_assert(kSignaturePrefixDirectory.size() == kSignaturePrefixWholeArchive.size());

// A package that carries no valid signature of the expected key. Code 13
// (ERROR_INVALID_DATA).
class SignatureError : public SystemError {
 public:
  explicit SignatureError(const std::string& text) : SystemError(13, "signature: " + text) {}
};

// The comment that carries a DER signature of that version.
std::string SignatureComment(std::span<const std::uint8_t> der_signature, SignatureVersion version);

struct CommentSignature {
  SignatureVersion version = SignatureVersion::kWholeArchive;
  std::vector<std::uint8_t> der;
  bool operator==(const CommentSignature&) const = default;
};
// The signature a comment carries, or nullopt when it is not a signature
// comment in exactly the format above.
std::optional<CommentSignature> SignatureOfComment(std::string_view comment);

// Where a package's signature lies: the bytes `signed_bytes` are signed, the
// last kSignatureCommentSize bytes are the comment.
struct PackageSignature {
  SignatureVersion version = SignatureVersion::kWholeArchive;
  ByteSpan signed_bytes;
  std::vector<std::uint8_t> der;
};
// Reads the end record and the comment and, for version 2, nothing else.
// Raises SignatureError when the package does not end in an
// end-of-central-directory record followed by a signature comment, or, for
// version 2, when the central directory does not lie directly before the end
// record.
PackageSignature ReadPackageSignature(ReadableFile& package);

// SHA-256 of the first `size` bytes of the file, read in bounded pieces.
Sha256Digest HashFilePrefix(ReadableFile& file, std::uint64_t size, SignatureVerifier& crypto);
// SHA-256 of the bytes `span` of the file, read in bounded pieces.
Sha256Digest HashFileSpan(ReadableFile& file, ByteSpan span, SignatureVerifier& crypto);

// Raises SignatureError unless the package carries a signature that verifies
// with `public_key` (DER SubjectPublicKeyInfo of a P-256 key); returns its
// version. A version 2 signature is verified from the package's tail alone,
// the central directory on: the file may serve nothing before it. It vouches
// for the entries only through their digests: every entry must then be
// extracted with ExtractVerified (package/update_plan.h).
SignatureVersion VerifyPackageSignature(ReadableFile& package, SignatureVerifier& crypto,
                                        std::span<const std::uint8_t> public_key);

// Turns an archive that has no comment into the bytes to be signed: its end
// record's comment length becomes the signature comment's. Raises
// SignatureError when the archive does not end in an end record without a
// comment.
void MakeSignable(std::vector<std::uint8_t>& archive);

// Copies `archive`, a ZIP archive without a comment, to `out` as a package
// signed with `private_key` (DER PKCS#8 of a P-256 key), streaming: memory
// stays bounded. The signature is checked against the key's own public point
// before it is written. Returns the signed package's size. Version 2 needs
// the central directory directly before the end record and every entry's
// digest (as ZipWriter writes them): a client refuses the package otherwise.
std::uint64_t WriteSignedPackage(ReadableFile& archive, WritableFile& out, SignatureVerifier& crypto,
                                 SignatureMaker& signer, std::span<const std::uint8_t> private_key,
                                 SignatureVersion version);

}  // namespace tuvelu
