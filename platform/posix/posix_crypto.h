/*
 * Declares the libcrypto implementations of the signature interfaces, split so that checking
 * signatures needs no private key.
 */
#pragma once

#include "platform/services.h"
#include "platform/signing.h"

namespace tuvelu::posix {

// SHA-256 and ECDSA P-256 by OpenSSL's libcrypto.
class OpensslVerifier final : public SignatureVerifier {
 public:
  std::unique_ptr<Sha256Hash> StartSha256() override;
  // Takes the key as DER SubjectPublicKeyInfo and the signature as DER. Returns false for a wrong
  // or undecodable signature, but throws for an unacceptable key.
  bool VerifyDigest(std::span<const std::uint8_t> public_key, const Sha256Digest& digest,
                    std::span<const std::uint8_t> signature) override;
};

class OpensslSigner final : public SignatureMaker {
 public:
  SigningKeyPair GenerateKeyPair() override;
  std::vector<std::uint8_t> SignDigest(std::span<const std::uint8_t> private_key,
                                       const Sha256Digest& digest) override;
  // Mode 0600, whatever the umask.
  void WriteOwnerOnlyFile(const std::string& path, std::span<const std::uint8_t> bytes) override;
};

}  // namespace tuvelu::posix
