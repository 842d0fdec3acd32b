/*
 * Computes SHA-256 digests and checks ECDSA P-256 signatures through CNG. StartSha256 hands out a
 * hash that is fed piece by piece and then finished; VerifyDigest takes a digest, converts the key
 * and signature to CNG's forms, imports the key and asks for the verdict. A failed status becomes
 * a SystemError by way of Require and CngError, except a signature mismatch, which is an ordinary
 * false.
 */
#include "platform/win32/win32_crypto.h"

#include <algorithm>
#include <cstring>

namespace tuvelu::win32 {
namespace {

// STATUS_INVALID_SIGNATURE, from ntstatus.h, which does not mix with windows.h.
constexpr NTSTATUS kStatusInvalidSignature = static_cast<NTSTATUS>(0xC000A000);

void Require(const char* call, NTSTATUS status) {
  if (!BCRYPT_SUCCESS(status)) throw CngError(call, status);
}

// Finish may be called once, after the last Update: the hash is created without the reusable flag,
// so CNG refuses further use of it.
class CngSha256 final : public Sha256Hash {
 public:
  CngSha256() : algorithm_(OpenAlgorithm(BCRYPT_SHA256_ALGORITHM)) {
    BCRYPT_HASH_HANDLE hash = nullptr;
    Require("BCryptCreateHash",
            BCryptCreateHash(algorithm_.get(), &hash, nullptr, 0, nullptr, 0, 0));
    hash_.Reset(hash);
  }

  void Update(std::span<const std::uint8_t> bytes) override {
    // BCryptHashData takes at most 4 GiB - 1 at once.
    constexpr std::size_t kMaxPiece = 1u << 30;
    // Empty input makes no call; 2.5 GiB goes in as pieces of 1, 1 and 0.5 GiB.
    for (std::size_t at = 0; at < bytes.size(); at += kMaxPiece) {
      const auto piece = bytes.subspan(at, std::min(kMaxPiece, bytes.size() - at));
      Require("BCryptHashData",
              BCryptHashData(hash_.get(), const_cast<PUCHAR>(piece.data()),
                             static_cast<ULONG>(piece.size()), 0));
    }
  }

  Sha256Digest Finish() override {
    Sha256Digest digest{};
    Require("BCryptFinishHash",
            BCryptFinishHash(hash_.get(), digest.data(), static_cast<ULONG>(digest.size()), 0));
    return digest;
  }

 private:
  AlgorithmProvider algorithm_;  // outlives the hash
  CryptoHash hash_;
};

}  // namespace

SystemError CngError(const char* call, NTSTATUS status) {
  // Eight hex digits by hand: the release links no formatted printing.
  static constexpr char kHexDigits[] = "0123456789ABCDEF";
  const auto bits = static_cast<ULONG>(status);
  std::string text = std::string(call) + " failed with status 0x";
  // Takes the highest four bits first and keeps leading zeros, so status 0xC000A000 is spelled
  // C000A000.
  for (int shift = 28; shift >= 0; shift -= 4) text += kHexDigits[(bits >> shift) & 0xF];
  return SystemError(static_cast<long>(status), text);
}

AlgorithmProvider OpenAlgorithm(const wchar_t* algorithm) {
  BCRYPT_ALG_HANDLE handle = nullptr;
  Require("BCryptOpenAlgorithmProvider",
          BCryptOpenAlgorithmProvider(&handle, algorithm, nullptr, 0));
  return AlgorithmProvider(handle);
}

// `secret`, when not null, must point to kP256FieldSize bytes. The magic has to agree with the
// parts that follow, since it tells CNG whether a secret is present.
std::vector<std::uint8_t> EccKeyBlob(const P256Point& point, const std::uint8_t* secret) {
  BCRYPT_ECCKEY_BLOB header{};
  header.dwMagic = secret != nullptr ? BCRYPT_ECDSA_PRIVATE_P256_MAGIC : BCRYPT_ECDSA_PUBLIC_P256_MAGIC;
  header.cbKey = kP256FieldSize;
  std::vector<std::uint8_t> blob(sizeof header);
  std::memcpy(blob.data(), &header, sizeof header);
  blob.insert(blob.end(), point.begin() + 1, point.end());  // X and Y, without the 0x04
  if (secret != nullptr) blob.insert(blob.end(), secret, secret + kP256FieldSize);
  return blob;
}

std::unique_ptr<Sha256Hash> CngVerifier::StartSha256() { return std::make_unique<CngSha256>(); }

bool CngVerifier::VerifyDigest(std::span<const std::uint8_t> public_key, const Sha256Digest& digest,
                               std::span<const std::uint8_t> signature) {
  const std::optional<P256Point> point = P256PublicPointOf(public_key);
  // A key that cannot be decoded throws, while a signature that cannot be decoded counts as not
  // matching, so callers must expect both outcomes.
  if (!point) throw SystemError(ERROR_INVALID_DATA, "not the public key of a P-256 key pair");
  std::optional<RawEcdsaSignature> raw = EcdsaSignatureToRaw(signature);
  if (!raw) return false;

  const AlgorithmProvider algorithm = OpenAlgorithm(BCRYPT_ECDSA_P256_ALGORITHM);
  std::vector<std::uint8_t> blob = EccKeyBlob(*point, nullptr);
  BCRYPT_KEY_HANDLE handle = nullptr;
  Require("BCryptImportKeyPair",
          BCryptImportKeyPair(algorithm.get(), nullptr, BCRYPT_ECCPUBLIC_BLOB, &handle, blob.data(),
                              static_cast<ULONG>(blob.size()), 0));
  const CryptoKey key(handle);
  // CNG takes the hash through a non-const pointer, hence a copy of the const digest.
  Sha256Digest hashed = digest;
  const NTSTATUS status =
      BCryptVerifySignature(key.get(), nullptr, hashed.data(), static_cast<ULONG>(hashed.size()),
                            raw->data(), static_cast<ULONG>(raw->size()), 0);
  // Tested before Require, which would turn a mismatch into an exception.
  if (status == kStatusInvalidSignature) return false;
  Require("BCryptVerifySignature", status);
  return true;
}

}  // namespace tuvelu::win32
