/*
 * Converts P-256 keys and ECDSA signatures between fixed-size raw bytes and their DER structures,
 * and DER to and from PEM text. Parsing goes through DerReader: each nested element gets a reader
 * of its own, which must end exactly where its contents do, and any deviation gives an empty
 * result. Writing works from the inside out with AppendElement, because a DER length stands before
 * the contents it counts.
 */
#include "platform/key_encoding.h"

#include <algorithm>

namespace tuvelu {
namespace {

constexpr std::uint8_t kTagInteger = 0x02;
constexpr std::uint8_t kTagBitString = 0x03;
constexpr std::uint8_t kTagOctetString = 0x04;
constexpr std::uint8_t kTagObjectIdentifier = 0x06;
// Constructed elements carry bit 0x20: SEQUENCE is number 0x10 with that bit, and the context tags
// below add the class bit 0x80 to their number.
constexpr std::uint8_t kTagSequence = 0x30;
constexpr std::uint8_t kTagContext0 = 0xA0;
constexpr std::uint8_t kTagContext1 = 0xA1;

// 1.2.840.10045.2.1 and 1.2.840.10045.3.1.7, contents only.
constexpr std::uint8_t kOidEcPublicKey[] = {0x2A, 0x86, 0x48, 0xCE, 0x3D, 0x02, 0x01};
constexpr std::uint8_t kOidPrime256v1[] = {0x2A, 0x86, 0x48, 0xCE, 0x3D, 0x03, 0x01, 0x07};

using Span = std::span<const std::uint8_t>;

// The four-iterator form also compares lengths, so a mere prefix is not equal.
bool Equal(Span a, Span b) { return std::equal(a.begin(), a.end(), b.begin(), b.end()); }

// Reads DER elements one after another; every read checks the tag and the
// definite, shortest length form.
class DerReader {
 public:
  explicit DerReader(Span data) : data_(data) {}

  // On success contents is a view into the caller's data, which must outlive it, and the position
  // moves past the element. On failure neither changes.
  bool Read(std::uint8_t tag, Span& contents) {
    if (data_.size() - at_ < 2 || data_[at_] != tag) return false;
    std::size_t length = data_[at_ + 1];
    std::size_t header = 2;
    // One length byte follows, allowed only for lengths the short form cannot hold: 81 C8 means
    // 200 bytes, while 81 05 is refused because 05 alone would do.
    if (length == 0x81) {
      if (data_.size() - at_ < 3 || data_[at_ + 2] < 0x80) return false;
      length = data_[at_ + 2];
      header = 3;
    } else if (length == 0x82) {
      if (data_.size() - at_ < 4 || data_[at_ + 2] == 0) return false;
      length = std::size_t{data_[at_ + 2]} << 8 | data_[at_ + 3];
      if (length < 0x100) return false;
      header = 4;
    } else if (length >= 0x80) {
      return false;
    }
    // Compares by subtraction: the header is known to fit, so nothing wraps around.
    if (data_.size() - at_ - header < length) return false;
    contents = data_.subspan(at_ + header, length);
    at_ += header + length;
    return true;
  }

  // A mismatch in the contents leaves the position past the element, so callers give up rather
  // than try another reading.
  bool ReadExpected(std::uint8_t tag, Span expected) {
    Span contents;
    return Read(tag, contents) && Equal(contents, expected);
  }

  // Looks at the tag without moving, to decide whether an optional element is present.
  bool Peek(std::uint8_t tag) const { return at_ < data_.size() && data_[at_] == tag; }
  bool AtEnd() const { return at_ == data_.size(); }

 private:
  Span data_;
  std::size_t at_ = 0;
};

// A DER INTEGER's contents holding a number in [1, 2^256), into 32 bytes.
bool ReadUnsigned256(Span contents, std::uint8_t* out) {
  if (contents.empty() || (contents[0] & 0x80) != 0) return false;  // negative
  // A leading zero is allowed only where it keeps the number positive: 00 8F is accepted, 00 7F is
  // not the shortest form.
  if (contents.size() > 1 && contents[0] == 0 && (contents[1] & 0x80) == 0) return false;
  // Dropping the sign byte lets a 33-byte encoding fit the 32-byte field. A lone 00 becomes empty
  // here, which the all-zero test below then refuses as zero.
  if (contents[0] == 0) contents = contents.subspan(1);
  if (contents.size() > kP256FieldSize) return false;
  if (std::all_of(contents.begin(), contents.end(), [](std::uint8_t b) { return b == 0; })) {
    return false;
  }
  // Right-aligns the number: contents of 05 become 31 zero bytes and then 05.
  std::fill(out, out + kP256FieldSize - contents.size(), 0);
  std::copy(contents.begin(), contents.end(), out + kP256FieldSize - contents.size());
  return true;
}

// Writes the shortest length form, as DerReader demands: 127 is 7F, 128 is 81 80 and 256 is 82 01
// 00. Contents must stay below 65536 bytes, as two length bytes are the most written.
void AppendElement(Bytes& out, std::uint8_t tag, Span contents) {
  out.push_back(tag);
  if (contents.size() >= 0x100) {
    out.push_back(0x82);
    out.push_back(static_cast<std::uint8_t>(contents.size() >> 8));
    out.push_back(static_cast<std::uint8_t>(contents.size()));
  } else if (contents.size() >= 0x80) {
    out.push_back(0x81);
    out.push_back(static_cast<std::uint8_t>(contents.size()));
  } else {
    out.push_back(static_cast<std::uint8_t>(contents.size()));
  }
  out.insert(out.end(), contents.begin(), contents.end());
}

// Needs at least one byte. Leading zeros are stripped but the last byte stays, so zero is written
// as 02 01 00.
void AppendUnsigned(Bytes& out, Span big_endian) {
  while (big_endian.size() > 1 && big_endian[0] == 0) big_endian = big_endian.subspan(1);
  Bytes contents;
  // Without this zero byte, a number with its top bit set would read as negative.
  if ((big_endian[0] & 0x80) != 0) contents.push_back(0);
  contents.insert(contents.end(), big_endian.begin(), big_endian.end());
  AppendElement(out, kTagInteger, contents);
}

Bytes P256AlgorithmIdentifier() {
  Bytes contents;
  AppendElement(contents, kTagObjectIdentifier, kOidEcPublicKey);
  AppendElement(contents, kTagObjectIdentifier, kOidPrime256v1);
  Bytes out;
  AppendElement(out, kTagSequence, contents);
  return out;
}

bool ReadP256AlgorithmIdentifier(DerReader& reader) {
  Span algorithm;
  if (!reader.Read(kTagSequence, algorithm)) return false;
  DerReader inner(algorithm);
  return inner.ReadExpected(kTagObjectIdentifier, kOidEcPublicKey) &&
         inner.ReadExpected(kTagObjectIdentifier, kOidPrime256v1) && inner.AtEnd();
}

// A BIT STRING holding an uncompressed point, no unused bits.
bool ReadPointBitString(DerReader& reader, P256Point& point) {
  Span bits;
  if (!reader.Read(kTagBitString, bits)) return false;
  // The size test comes first and guards both index reads. The first byte counts unused bits; the
  // second, 0x04, marks an uncompressed point and is copied into P256Point as part of it.
  if (bits.size() != 1 + point.size() || bits[0] != 0 || bits[1] != 0x04) return false;
  std::copy(bits.begin() + 1, bits.end(), point.begin());
  return true;
}

Bytes PointBitString(const P256Point& point) {
  // The braces make one zero byte, the count of unused bits.
  Bytes contents{0};
  contents.insert(contents.end(), point.begin(), point.end());
  Bytes out;
  AppendElement(out, kTagBitString, contents);
  return out;
}

constexpr char kBase64Alphabet[] =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

int Base64Value(char c) {
  // Searches 64 characters, leaving out the array's terminating NUL.
  const char* found = std::find(kBase64Alphabet, kBase64Alphabet + 64, c);
  return found == kBase64Alphabet + 64 ? -1 : static_cast<int>(found - kBase64Alphabet);
}

// Strict base64: whole groups, padding only at the end, unused bits zero.
std::optional<Bytes> DecodeBase64(std::string_view text) {
  if (text.empty() || text.size() % 4 != 0) return std::nullopt;
  std::size_t padding = 0;
  // The text is a nonempty multiple of four here, so the second-last character exists.
  if (text.back() == '=') padding = text[text.size() - 2] == '=' ? 2 : 1;
  Bytes out;
  std::uint32_t group = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    int value = 0;
    // Padding positions add zero bits. An equals sign anywhere earlier has no base64 value and is
    // refused.
    if (i >= text.size() - padding) {
      if (text[i] != '=') return std::nullopt;
    } else if ((value = Base64Value(text[i])) < 0) {
      return std::nullopt;
    }
    group = group << 6 | static_cast<std::uint32_t>(value);
    if (i % 4 == 3) {
      const std::uint8_t bytes[] = {static_cast<std::uint8_t>(group >> 16),
                                    static_cast<std::uint8_t>(group >> 8),
                                    static_cast<std::uint8_t>(group)};
      out.insert(out.end(), bytes, bytes + 3);
      group = 0;
    }
  }
  // The bytes that padding cuts off must be zero, so that each byte sequence has one spelling:
  // QQ== gives 41, while QR== gives 41 10 00 and is refused.
  const std::uint8_t dropped_bits = padding == 2 ? out.back() | out[out.size() - 2]
                                    : padding == 1 ? out.back()
                                                   : 0;
  if (dropped_bits != 0) return std::nullopt;
  out.resize(out.size() - padding);
  return out;
}

std::string EncodeBase64(Span bytes) {
  std::string out;
  for (std::size_t i = 0; i < bytes.size(); i += 3) {
    const std::size_t count = std::min<std::size_t>(3, bytes.size() - i);
    std::uint32_t group = std::uint32_t{bytes[i]} << 16;
    if (count > 1) group |= std::uint32_t{bytes[i + 1]} << 8;
    if (count > 2) group |= bytes[i + 2];
    for (std::size_t k = 0; k < 4; ++k) {
      // A group of count bytes needs count + 1 characters and the rest is padding: the single byte
      // 41 becomes QQ==.
      out += k <= count ? kBase64Alphabet[group >> (18 - 6 * k) & 0x3F] : '=';
    }
  }
  return out;
}

}  // namespace

// Takes the first block with this label and ignores text around it. Whitespace in the body is
// dropped; an empty body or other foreign characters make DecodeBase64 fail.
std::optional<Bytes> PemToDer(std::string_view text, std::string_view label) {
  const std::string begin = "-----BEGIN " + std::string(label) + "-----";
  const std::string end = "-----END " + std::string(label) + "-----";
  const std::size_t begin_at = text.find(begin);
  if (begin_at == std::string_view::npos) return std::nullopt;
  const std::size_t body_at = begin_at + begin.size();
  // Searched from the body on, so an END line standing before the BEGIN line does not count.
  const std::size_t end_at = text.find(end, body_at);
  if (end_at == std::string_view::npos) return std::nullopt;
  std::string body;
  for (char c : text.substr(body_at, end_at - body_at)) {
    if (c == '\n' || c == '\r' || c == ' ' || c == '\t') continue;
    body += c;
  }
  return DecodeBase64(body);
}

std::string DerToPem(std::span<const std::uint8_t> der, std::string_view label) {
  const std::string body = EncodeBase64(der);
  std::string out = "-----BEGIN " + std::string(label) + "-----\n";
  // A public key of 91 bytes gives 124 characters, written as lines of 64 and 60.
  for (std::size_t i = 0; i < body.size(); i += 64) out += body.substr(i, 64) + "\n";
  out += "-----END " + std::string(label) + "-----\n";
  return out;
}

// The outer sequence must fill the whole input and its two elements must fill the sequence, so
// trailing bytes are refused at both levels.
std::optional<P256Point> P256PublicPointOf(std::span<const std::uint8_t> spki) {
  DerReader outer(spki);
  Span info;
  if (!outer.Read(kTagSequence, info) || !outer.AtEnd()) return std::nullopt;
  DerReader reader(info);
  P256Point point{};
  if (!ReadP256AlgorithmIdentifier(reader) || !ReadPointBitString(reader, point) ||
      !reader.AtEnd()) {
    return std::nullopt;
  }
  return point;
}

Bytes P256SubjectPublicKeyInfo(const P256Point& point) {
  Bytes contents = P256AlgorithmIdentifier();
  const Bytes bits = PointBitString(point);
  contents.insert(contents.end(), bits.begin(), bits.end());
  Bytes out;
  AppendElement(out, kTagSequence, contents);
  return out;
}

// Unwraps three layers: the PKCS#8 sequence, the octet string in it, and the EC key sequence
// inside that.
std::optional<P256PrivateKey> P256PrivateKeyOf(std::span<const std::uint8_t> pkcs8) {
  constexpr std::uint8_t kVersion0[] = {0};
  constexpr std::uint8_t kVersion1[] = {1};
  DerReader outer(pkcs8);
  Span info;
  if (!outer.Read(kTagSequence, info) || !outer.AtEnd()) return std::nullopt;
  DerReader reader(info);
  Span wrapped;
  // Ending right after the octet string means that PKCS#8 attributes are not accepted.
  if (!reader.ReadExpected(kTagInteger, kVersion0) || !ReadP256AlgorithmIdentifier(reader) ||
      !reader.Read(kTagOctetString, wrapped) || !reader.AtEnd()) {
    return std::nullopt;
  }
  // ECPrivateKey { version 1, privateKey, [0] parameters OPTIONAL, [1] publicKey }
  DerReader wrapped_reader(wrapped);
  Span ec_key;
  if (!wrapped_reader.Read(kTagSequence, ec_key) || !wrapped_reader.AtEnd()) return std::nullopt;
  DerReader key_reader(ec_key);
  Span secret;
  // The secret must have its full 32 bytes; shorter forms without leading zeros are refused.
  if (!key_reader.ReadExpected(kTagInteger, kVersion1) ||
      !key_reader.Read(kTagOctetString, secret) || secret.size() != kP256FieldSize) {
    return std::nullopt;
  }
  // The curve was already named by the outer algorithm identifier, so this element may be absent,
  // but if present it must name the same curve.
  if (key_reader.Peek(kTagContext0)) {
    Span parameters;
    if (!key_reader.Read(kTagContext0, parameters)) return std::nullopt;
    DerReader parameters_reader(parameters);
    if (!parameters_reader.ReadExpected(kTagObjectIdentifier, kOidPrime256v1) ||
        !parameters_reader.AtEnd()) {
      return std::nullopt;
    }
  }
  Span public_key;
  // The public key is required, because key.point is filled from it and not computed from the
  // secret.
  if (!key_reader.Read(kTagContext1, public_key) || !key_reader.AtEnd()) return std::nullopt;
  P256PrivateKey key;
  DerReader public_reader(public_key);
  if (!ReadPointBitString(public_reader, key.point) || !public_reader.AtEnd()) return std::nullopt;
  std::copy(secret.begin(), secret.end(), key.secret.begin());
  // Zero is not a valid private key.
  if (std::all_of(key.secret.begin(), key.secret.end(), [](std::uint8_t b) { return b == 0; })) {
    return std::nullopt;
  }
  return key;
}

// Leaves out the optional curve parameters, which P256PrivateKeyOf accepts as absent. The contents
// of the outer sequence come to 135 bytes, so it starts with 30 81 87 and the whole is 138 bytes
// long.
Bytes P256PrivateKeyInfo(const P256PrivateKey& key) {
  Bytes ec_key;
  AppendElement(ec_key, kTagInteger, std::array<std::uint8_t, 1>{1});
  AppendElement(ec_key, kTagOctetString, key.secret);
  Bytes public_key;
  {
    const Bytes bits = PointBitString(key.point);
    AppendElement(public_key, kTagContext1, bits);
  }
  ec_key.insert(ec_key.end(), public_key.begin(), public_key.end());
  Bytes ec_sequence;
  AppendElement(ec_sequence, kTagSequence, ec_key);

  Bytes info;
  AppendElement(info, kTagInteger, std::array<std::uint8_t, 1>{0});
  const Bytes algorithm = P256AlgorithmIdentifier();
  info.insert(info.end(), algorithm.begin(), algorithm.end());
  AppendElement(info, kTagOctetString, ec_sequence);
  Bytes out;
  AppendElement(out, kTagSequence, info);
  return out;
}

std::optional<RawEcdsaSignature> EcdsaSignatureToRaw(std::span<const std::uint8_t> der) {
  DerReader outer(der);
  Span value;
  if (!outer.Read(kTagSequence, value) || !outer.AtEnd()) return std::nullopt;
  DerReader reader(value);
  Span r;
  Span s;
  RawEcdsaSignature raw{};
  // Each number goes to its own half of raw, r first. The zero padding in ReadUnsigned256 keeps s
  // at a fixed place however short r is.
  if (!reader.Read(kTagInteger, r) || !reader.Read(kTagInteger, s) || !reader.AtEnd() ||
      !ReadUnsigned256(r, raw.data()) || !ReadUnsigned256(s, raw.data() + kP256FieldSize)) {
    return std::nullopt;
  }
  return raw;
}

// The length varies with the numbers: a value with its top bit set takes 33 bytes, so the longest
// result is 72 bytes. A half that is all zero is still written, but EcdsaSignatureToRaw would
// refuse it.
Bytes EcdsaSignatureToDer(const RawEcdsaSignature& raw) {
  Bytes contents;
  AppendUnsigned(contents, std::span(raw).first(kP256FieldSize));
  AppendUnsigned(contents, std::span(raw).last(kP256FieldSize));
  Bytes out;
  AppendElement(out, kTagSequence, contents);
  return out;
}

}  // namespace tuvelu
