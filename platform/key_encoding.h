#pragma once

// The encodings of ECDSA P-256 keys and signatures that travel between the
// release tool, the updater and `openssl`: PEM armour, DER SubjectPublicKeyInfo
// and PKCS#8, and the DER ECDSA-Sig-Value. Only the one shape each takes for
// P-256 is accepted, so that every backend receives exactly what it can use.
// Parsing only: the arithmetic belongs to the system's cryptography.

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace tuvelu {

using Bytes = std::vector<std::uint8_t>;

inline constexpr std::size_t kP256FieldSize = 32;
// 0x04, then X and Y.
using P256Point = std::array<std::uint8_t, 1 + 2 * kP256FieldSize>;
// r then s, each big-endian, left-padded to 32 bytes.
using RawEcdsaSignature = std::array<std::uint8_t, 2 * kP256FieldSize>;
inline constexpr std::size_t kMaxDerEcdsaSignatureSize = 72;

// The DER inside a PEM block labelled `label` ("PUBLIC KEY", "PRIVATE KEY"),
// or nullopt when the text holds no such block or its base64 is not strict.
std::optional<Bytes> PemToDer(std::string_view text, std::string_view label);
std::string DerToPem(std::span<const std::uint8_t> der, std::string_view label);

// The uncompressed point of a DER SubjectPublicKeyInfo of an id-ecPublicKey
// key on the named curve prime256v1 (the form `openssl` writes), or nullopt.
std::optional<P256Point> P256PublicPointOf(std::span<const std::uint8_t> spki);
Bytes P256SubjectPublicKeyInfo(const P256Point& point);

// A PKCS#8 PrivateKeyInfo of a P-256 key that carries its public point (the
// form `openssl genpkey` and the release tool write).
struct P256PrivateKey {
  std::array<std::uint8_t, kP256FieldSize> secret{};
  P256Point point{};
};
std::optional<P256PrivateKey> P256PrivateKeyOf(std::span<const std::uint8_t> pkcs8);
Bytes P256PrivateKeyInfo(const P256PrivateKey& key);

// DER ECDSA-Sig-Value { r INTEGER, s INTEGER } in its one valid encoding
// (minimal, positive, no trailing bytes), both numbers nonzero and below
// 2^256, to r||s; nullopt otherwise.
std::optional<RawEcdsaSignature> EcdsaSignatureToRaw(std::span<const std::uint8_t> der);
Bytes EcdsaSignatureToDer(const RawEcdsaSignature& raw);

}  // namespace tuvelu
