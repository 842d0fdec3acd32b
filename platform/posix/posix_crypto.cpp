/*
 * Hashes with SHA-256, verifies and makes ECDSA P-256 signatures, generates key pairs and writes
 * files for their owner alone, using libcrypto's EVP calls. Keys travel as DER and must pass the
 * parsers of key_encoding.h before they are used or returned. Verifying and signing share one
 * context setup and take a finished digest, not the message. Failures surface as SystemError,
 * while a signature that does not match is an ordinary false.
 */
#include "platform/posix/posix_crypto.h"

#include <fcntl.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/x509.h>
#include <sys/stat.h>
#include <unistd.h>

#include <memory>
#include <string>

#include "platform/key_encoding.h"
#include "platform/posix/posix_error.h"

namespace tuvelu::posix {
namespace {

// Raises the oldest error on libcrypto's queue, and empties the queue.
[[noreturn]] void ThrowOpensslError(const std::string& what) {
  const unsigned long code = ERR_get_error();
  char text[256] = "unknown error";
  // With an empty queue the code is 0 and the text stays "unknown error".
  if (code != 0) ERR_error_string_n(code, text, sizeof text);
  // Entries left behind would be reported as the cause of a later, unrelated failure, since the
  // oldest is read first.
  ERR_clear_error();
  throw SystemError(static_cast<long>(code), what + ": " + text);
}

struct PkeyFree {
  void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
};
struct PkeyContextFree {
  void operator()(EVP_PKEY_CTX* context) const { EVP_PKEY_CTX_free(context); }
};
struct DigestContextFree {
  void operator()(EVP_MD_CTX* context) const { EVP_MD_CTX_free(context); }
};
struct Pkcs8Free {
  void operator()(PKCS8_PRIV_KEY_INFO* info) const { PKCS8_PRIV_KEY_INFO_free(info); }
};
using Pkey = std::unique_ptr<EVP_PKEY, PkeyFree>;
using PkeyContext = std::unique_ptr<EVP_PKEY_CTX, PkeyContextFree>;

// A context for one operation on `key` with SHA-256 as the signed digest.
PkeyContext DigestSignatureContext(EVP_PKEY* key, bool sign) {
  PkeyContext context(EVP_PKEY_CTX_new(key, nullptr));
  if (!context) ThrowOpensslError("EVP_PKEY_CTX_new");
  if ((sign ? EVP_PKEY_sign_init(context.get()) : EVP_PKEY_verify_init(context.get())) != 1) {
    ThrowOpensslError(sign ? "EVP_PKEY_sign_init" : "EVP_PKEY_verify_init");
  }
  // Must follow the init call, which fixes the operation. Nothing is hashed here: libcrypto only
  // learns which digest the input is, and so its length.
  if (EVP_PKEY_CTX_set_signature_md(context.get(), EVP_sha256()) != 1) {
    ThrowOpensslError("EVP_PKEY_CTX_set_signature_md");
  }
  return context;
}

// One running hash: the constructor starts it, Update may be called repeatedly, and Finish ends it
// for good, since the context is never initialised again.
class OpensslSha256 final : public Sha256Hash {
 public:
  OpensslSha256() : context_(EVP_MD_CTX_new()) {
    if (!context_) ThrowOpensslError("EVP_MD_CTX_new");
    if (EVP_DigestInit_ex(context_.get(), EVP_sha256(), nullptr) != 1) {
      ThrowOpensslError("EVP_DigestInit_ex");
    }
  }

  void Update(std::span<const std::uint8_t> bytes) override {
    if (EVP_DigestUpdate(context_.get(), bytes.data(), bytes.size()) != 1) {
      ThrowOpensslError("EVP_DigestUpdate");
    }
  }

  Sha256Digest Finish() override {
    Sha256Digest digest{};
    unsigned int size = 0;
    if (EVP_DigestFinal_ex(context_.get(), digest.data(), &size) != 1 || size != digest.size()) {
      ThrowOpensslError("EVP_DigestFinal_ex");
    }
    return digest;
  }

 private:
  std::unique_ptr<EVP_MD_CTX, DigestContextFree> context_;
};

// Runs an i2d_ function on a null output pointer, which makes libcrypto allocate the buffer; the
// bytes are copied out and the buffer goes back through OPENSSL_free.
template <typename Encode, typename Object>
std::vector<std::uint8_t> Encoded(Encode encode, Object* object, const char* what) {
  unsigned char* der = nullptr;
  const int size = encode(object, &der);
  if (size <= 0) ThrowOpensslError(what);
  std::vector<std::uint8_t> bytes(der, der + size);
  OPENSSL_free(der);
  return bytes;
}

}  // namespace

std::unique_ptr<Sha256Hash> OpensslVerifier::StartSha256() {
  return std::make_unique<OpensslSha256>();
}

bool OpensslVerifier::VerifyDigest(std::span<const std::uint8_t> public_key,
                                   const Sha256Digest& digest,
                                   std::span<const std::uint8_t> signature) {
  // d2i_PUBKEY would also decode other key types and curves, so the form is settled first.
  if (!P256PublicPointOf(public_key)) {
    throw SystemError(13, "not the public key of a P-256 key pair");
  }
  // The d2i functions advance the pointer they are given, hence a copy.
  const unsigned char* at = public_key.data();
  Pkey key(d2i_PUBKEY(nullptr, &at, static_cast<long>(public_key.size())));
  if (!key) ThrowOpensslError("d2i_PUBKEY");
  PkeyContext context = DigestSignatureContext(key.get(), false);
  const int result = EVP_PKEY_verify(context.get(), signature.data(), signature.size(),
                                     digest.data(), digest.size());
  // 0 is a wrong signature, below 0 one that does not even decode.
  ERR_clear_error();
  // Compared with 1 because a negative result would also convert to true.
  return result == 1;
}

SigningKeyPair OpensslSigner::GenerateKeyPair() {
  Pkey key(EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256"));
  if (!key) ThrowOpensslError("EVP_PKEY_Q_keygen");
  std::unique_ptr<PKCS8_PRIV_KEY_INFO, Pkcs8Free> info(EVP_PKEY2PKCS8(key.get()));
  if (!info) ThrowOpensslError("EVP_PKEY2PKCS8");
  SigningKeyPair pair;
  pair.private_key = Encoded(i2d_PKCS8_PRIV_KEY_INFO, info.get(), "i2d_PKCS8_PRIV_KEY_INFO");
  pair.public_key = Encoded(i2d_PUBKEY, key.get(), "i2d_PUBKEY");
  // The same parsers guard VerifyDigest and SignDigest, so a pair returned here is one that both
  // accept.
  if (!P256PrivateKeyOf(pair.private_key) || !P256PublicPointOf(pair.public_key)) {
    throw SystemError(13, "libcrypto wrote a key of an unexpected form");
  }
  return pair;
}

std::vector<std::uint8_t> OpensslSigner::SignDigest(std::span<const std::uint8_t> private_key,
                                                    const Sha256Digest& digest) {
  if (!P256PrivateKeyOf(private_key)) {
    throw SystemError(13, "not a PKCS#8 private key of a P-256 key pair with its public point");
  }
  const unsigned char* at = private_key.data();
  std::unique_ptr<PKCS8_PRIV_KEY_INFO, Pkcs8Free> info(
      d2i_PKCS8_PRIV_KEY_INFO(nullptr, &at, static_cast<long>(private_key.size())));
  if (!info) ThrowOpensslError("d2i_PKCS8_PRIV_KEY_INFO");
  Pkey key(EVP_PKCS82PKEY(info.get()));
  if (!key) ThrowOpensslError("EVP_PKCS82PKEY");
  PkeyContext context = DigestSignatureContext(key.get(), true);
  std::size_t size = 0;
  // With a null buffer this signs nothing and only reports the largest size a signature can take.
  if (EVP_PKEY_sign(context.get(), nullptr, &size, digest.data(), digest.size()) != 1) {
    ThrowOpensslError("EVP_PKEY_sign");
  }
  std::vector<std::uint8_t> signature(size);
  if (EVP_PKEY_sign(context.get(), signature.data(), &size, digest.data(), digest.size()) != 1) {
    ThrowOpensslError("EVP_PKEY_sign");
  }
  // The second call set the real length, which varies with r and s: 72 bytes when both need a
  // leading zero byte, 70 when both fill 32 bytes without one.
  signature.resize(size);
  return signature;
}

void OpensslSigner::WriteOwnerOnlyFile(const std::string& path, std::span<const std::uint8_t> bytes) {
  // O_EXCL makes an existing file an error. That throw comes before the try block, so the existing
  // file is not unlinked.
  UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!fd.valid()) ThrowErrno("create '" + path + "'");
  try {
    // The umask can only take bits away from open's mode: 0277 would leave 0400.
    if (::fchmod(fd.get(), 0600) != 0) ThrowErrno("chmod '" + path + "'");
    // A write may take only part of the bytes, so the loop goes on from what was accepted.
    for (std::size_t done = 0; done < bytes.size();) {
      const ssize_t written = ::write(fd.get(), bytes.data() + done, bytes.size() - done);
      if (written < 0 && errno == EINTR) continue;
      if (written < 0) ThrowErrno("write '" + path + "'");
      done += static_cast<std::size_t>(written);
    }
    if (::fsync(fd.get()) != 0) ThrowErrno("fsync '" + path + "'");
    // Closed by hand because the destructor would discard an error from close().
    if (fd.Close() != 0) ThrowErrno("close '" + path + "'");
  } catch (const SystemError&) {
    ::unlink(path.c_str());
    // The partly written file is gone by now, so a retry does not fail on O_EXCL.
    throw;
  }
}

}  // namespace tuvelu::posix
