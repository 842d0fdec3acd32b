#pragma once

// Making keys and signatures: the release tool's side of package signing. The
// updater only verifies (SignatureVerifier in services.h).

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "platform/services.h"

namespace tuvelu {

struct SigningKeyPair {
  std::vector<std::uint8_t> private_key;  // DER PKCS#8 PrivateKeyInfo
  std::vector<std::uint8_t> public_key;   // DER SubjectPublicKeyInfo
};

class SignatureMaker {
 public:
  virtual ~SignatureMaker() = default;
  // A fresh ECDSA P-256 key pair from the system's random source.
  virtual SigningKeyPair GenerateKeyPair() = 0;
  // A DER ECDSA-Sig-Value of `digest` under `private_key` (DER PKCS#8 of a
  // P-256 key). Raises SystemError when the key cannot be used.
  virtual std::vector<std::uint8_t> SignDigest(std::span<const std::uint8_t> private_key,
                                               const Sha256Digest& digest) = 0;
  // Creates the file, which must not exist yet, so that only the current user
  // can read or change it, and writes `bytes` into it: for a private key.
  // Raises SystemError; a file it created and could not fill is removed.
  virtual void WriteOwnerOnlyFile(const std::string& path, std::span<const std::uint8_t> bytes) = 0;
};

}  // namespace tuvelu
