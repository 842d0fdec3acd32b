#include "platform/win32/win32_crypto.h"

#include <cstring>

namespace tuvelu::win32 {
namespace {

// Private key material is wiped before its memory is given back.
class SecretBytes {
 public:
  explicit SecretBytes(std::vector<std::uint8_t> bytes) : bytes_(std::move(bytes)) {}
  ~SecretBytes() { SecureZeroMemory(bytes_.data(), bytes_.size()); }
  SecretBytes(const SecretBytes&) = delete;
  SecretBytes& operator=(const SecretBytes&) = delete;
  std::vector<std::uint8_t>& bytes() { return bytes_; }

 private:
  std::vector<std::uint8_t> bytes_;
};

void Require(const char* call, NTSTATUS status) {
  if (!BCRYPT_SUCCESS(status)) throw CngError(call, status);
}

}  // namespace

SigningKeyPair CngSigner::GenerateKeyPair() {
  const AlgorithmProvider algorithm = OpenAlgorithm(BCRYPT_ECDSA_P256_ALGORITHM);
  BCRYPT_KEY_HANDLE handle = nullptr;
  Require("BCryptGenerateKeyPair", BCryptGenerateKeyPair(algorithm.get(), &handle, 256, 0));
  const CryptoKey key(handle);
  Require("BCryptFinalizeKeyPair", BCryptFinalizeKeyPair(key.get(), 0));

  ULONG size = 0;
  Require("BCryptExportKey",
          BCryptExportKey(key.get(), nullptr, BCRYPT_ECCPRIVATE_BLOB, nullptr, 0, &size, 0));
  SecretBytes blob{std::vector<std::uint8_t>(size)};
  Require("BCryptExportKey", BCryptExportKey(key.get(), nullptr, BCRYPT_ECCPRIVATE_BLOB,
                                             blob.bytes().data(), size, &size, 0));
  BCRYPT_ECCKEY_BLOB header{};
  if (size != sizeof header + 3 * kP256FieldSize) {
    throw SystemError(ERROR_INVALID_DATA, "BCryptExportKey wrote a blob of an unexpected size");
  }
  std::memcpy(&header, blob.bytes().data(), sizeof header);
  if (header.dwMagic != BCRYPT_ECDSA_PRIVATE_P256_MAGIC || header.cbKey != kP256FieldSize) {
    throw SystemError(ERROR_INVALID_DATA, "BCryptExportKey wrote a blob of an unexpected kind");
  }
  P256PrivateKey exported;
  const std::uint8_t* fields = blob.bytes().data() + sizeof header;
  exported.point[0] = 0x04;
  std::memcpy(exported.point.data() + 1, fields, 2 * kP256FieldSize);
  std::memcpy(exported.secret.data(), fields + 2 * kP256FieldSize, kP256FieldSize);

  SigningKeyPair pair;
  pair.private_key = P256PrivateKeyInfo(exported);
  pair.public_key = P256SubjectPublicKeyInfo(exported.point);
  SecureZeroMemory(exported.secret.data(), exported.secret.size());
  return pair;
}

std::vector<std::uint8_t> CngSigner::SignDigest(std::span<const std::uint8_t> private_key,
                                                const Sha256Digest& digest) {
  std::optional<P256PrivateKey> parsed = P256PrivateKeyOf(private_key);
  if (!parsed) {
    throw SystemError(ERROR_INVALID_DATA,
                      "not a PKCS#8 private key of a P-256 key pair with its public point");
  }
  SecretBytes blob(EccKeyBlob(parsed->point, parsed->secret.data()));
  SecureZeroMemory(parsed->secret.data(), parsed->secret.size());

  const AlgorithmProvider algorithm = OpenAlgorithm(BCRYPT_ECDSA_P256_ALGORITHM);
  BCRYPT_KEY_HANDLE handle = nullptr;
  Require("BCryptImportKeyPair",
          BCryptImportKeyPair(algorithm.get(), nullptr, BCRYPT_ECCPRIVATE_BLOB, &handle,
                              blob.bytes().data(), static_cast<ULONG>(blob.bytes().size()), 0));
  const CryptoKey key(handle);
  Sha256Digest hashed = digest;
  RawEcdsaSignature raw{};
  ULONG size = 0;
  Require("BCryptSignHash",
          BCryptSignHash(key.get(), nullptr, hashed.data(), static_cast<ULONG>(hashed.size()),
                         raw.data(), static_cast<ULONG>(raw.size()), &size, 0));
  if (size != raw.size()) throw SystemError(ERROR_INVALID_DATA, "BCryptSignHash: unexpected size");
  return EcdsaSignatureToDer(raw);
}

}  // namespace tuvelu::win32
