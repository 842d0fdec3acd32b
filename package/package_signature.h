#pragma once

// The publisher's signature of a package. It travels inside the ZIP archive,
// as the archive comment, so the server still holds two objects and every ZIP
// tool still reads the package:
//
//   comment = "tuvelu-signature/1 ecdsa-p256-sha256 " (37 bytes)
//             + the DER ECDSA-Sig-Value in lower-case hex, padded with
//               spaces to 144 characters
//   (always 181 bytes)
//
// The signature is ECDSA over P-256 with SHA-256 of every byte of the archive
// before the comment, up to and including the end-of-central-directory
// record, whose comment-length field already holds 181. That is exactly what
// `openssl dgst -sha256 -sign KEY -out SIG SIGNED` makes of a file SIGNED
// holding those bytes.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/services.h"
#include "platform/signing.h"

namespace tuvelu {

inline constexpr std::string_view kSignaturePrefix = "tuvelu-signature/1 ecdsa-p256-sha256 ";
inline constexpr std::size_t kSignatureHexSize = 144;
inline constexpr std::size_t kSignatureCommentSize = kSignaturePrefix.size() + kSignatureHexSize;

// A package that carries no valid signature of the expected key. Code 13
// (ERROR_INVALID_DATA).
class SignatureError : public SystemError {
 public:
  explicit SignatureError(const std::string& text) : SystemError(13, "signature: " + text) {}
};

// The comment that carries a DER signature.
std::string SignatureComment(std::span<const std::uint8_t> der_signature);
// The DER signature a comment carries, or nullopt when it is not a signature
// comment in exactly the format above.
std::optional<std::vector<std::uint8_t>> SignatureOfComment(std::string_view comment);

// Where a package's signature lies: the first `signed_size` bytes are signed,
// the rest is the signature comment.
struct PackageSignature {
  std::uint64_t signed_size = 0;
  std::vector<std::uint8_t> der;
};
// Raises SignatureError when the package does not end in an
// end-of-central-directory record followed by a signature comment.
PackageSignature ReadPackageSignature(ReadableFile& package);

// SHA-256 of the first `size` bytes of the file, read in bounded pieces.
Sha256Digest HashFilePrefix(ReadableFile& file, std::uint64_t size, SignatureVerifier& crypto);

// Raises SignatureError unless the package carries a signature that verifies
// with `public_key` (DER SubjectPublicKeyInfo of a P-256 key).
void VerifyPackageSignature(ReadableFile& package, SignatureVerifier& crypto,
                            std::span<const std::uint8_t> public_key);

// Turns an archive that has no comment into the bytes to be signed: its end
// record's comment length becomes the signature comment's. Raises
// SignatureError when the archive does not end in an end record without a
// comment.
void MakeSignable(std::vector<std::uint8_t>& archive);

// Copies `archive`, a ZIP archive without a comment, to `out` as a package
// signed with `private_key` (DER PKCS#8 of a P-256 key), streaming: memory
// stays bounded. The signature is checked against the key's own public point
// before it is written. Returns the signed package's size.
std::uint64_t WriteSignedPackage(ReadableFile& archive, WritableFile& out, SignatureVerifier& crypto,
                                 SignatureMaker& signer, std::span<const std::uint8_t> private_key);

}  // namespace tuvelu
