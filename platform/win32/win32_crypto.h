#pragma once

// SHA-256 and ECDSA P-256 by the system's CNG (bcrypt.dll). Keys and
// signatures arrive in the DER forms `openssl` uses and are turned into CNG's
// key blobs and r||s signatures here.

#include <string>
#include <vector>

#include "platform/key_encoding.h"
#include "platform/services.h"
#include "platform/signing.h"
#include "platform/win32/handles.h"

namespace tuvelu::win32 {

// A SystemError for a failed CNG call: `call` and its NTSTATUS.
SystemError CngError(const char* call, NTSTATUS status);

AlgorithmProvider OpenAlgorithm(const wchar_t* algorithm);

// A CNG key blob of a P-256 key: the header, X, Y, and the secret when given.
std::vector<std::uint8_t> EccKeyBlob(const P256Point& point, const std::uint8_t* secret);

class CngVerifier final : public SignatureVerifier {
 public:
  std::unique_ptr<Sha256Hash> StartSha256() override;
  bool VerifyDigest(std::span<const std::uint8_t> public_key, const Sha256Digest& digest,
                    std::span<const std::uint8_t> signature) override;
};

// In a file of its own, so that the updater carries no signing code.
class CngSigner final : public SignatureMaker {
 public:
  SigningKeyPair GenerateKeyPair() override;
  std::vector<std::uint8_t> SignDigest(std::span<const std::uint8_t> private_key,
                                       const Sha256Digest& digest) override;
  // With a protected DACL that grants the current user alone full access.
  void WriteOwnerOnlyFile(const std::string& path, std::span<const std::uint8_t> bytes) override;
};

}  // namespace tuvelu::win32
