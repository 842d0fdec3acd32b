/*
 * Creates P-256 key pairs, signs SHA-256 digests with them through CNG, and writes a file that
 * only the current user is granted access to. A private key leaves GenerateKeyPair as the bytes
 * P256PrivateKeyInfo builds and comes back into SignDigest in that form, so no key handle outlives
 * a call. Inside both methods the key passes through a CNG blob held in SecretBytes. Failed calls
 * leave as exceptions, which carry the name of the call.
 */
#include "platform/win32/win32_crypto.h"

#include <algorithm>
#include <cstring>

#include "platform/win32/text.h"
#include "platform/win32/win32_error.h"

namespace tuvelu::win32 {
namespace {

// Private key material is wiped before its memory is given back.
class SecretBytes {
 public:
  // Takes over the vector's buffer by move, so no second copy of the key stays behind in the
  // caller's vector.
  explicit SecretBytes(std::vector<std::uint8_t> bytes) : bytes_(std::move(bytes)) {}
  ~SecretBytes() { SecureZeroMemory(bytes_.data(), bytes_.size()); }
  SecretBytes(const SecretBytes&) = delete;
  SecretBytes& operator=(const SecretBytes&) = delete;
  // Fill or read in place, but do not let the vector grow: a reallocation would free the old
  // buffer before the destructor can wipe it.
  std::vector<std::uint8_t>& bytes() { return bytes_; }

 private:
  std::vector<std::uint8_t> bytes_;
};

// CNG returns its status rather than setting the thread's last error, so the status itself has to
// go into the exception.
void Require(const char* call, NTSTATUS status) {
  if (!BCRYPT_SUCCESS(status)) throw CngError(call, status);
}

}  // namespace

SigningKeyPair CngSigner::GenerateKeyPair() {
  // Declared before the key, so the provider is closed after the key that was made from it.
  const AlgorithmProvider algorithm = OpenAlgorithm(BCRYPT_ECDSA_P256_ALGORITHM);
  BCRYPT_KEY_HANDLE handle = nullptr;
  Require("BCryptGenerateKeyPair", BCryptGenerateKeyPair(algorithm.get(), &handle, 256, 0));
  const CryptoKey key(handle);
  // The key can be exported only once it is finalized. CryptoKey already owns the handle here, so
  // a failure frees it.
  Require("BCryptFinalizeKeyPair", BCryptFinalizeKeyPair(key.get(), 0));

  // The first export has no buffer and only reports the size; the second fills a buffer of exactly
  // that size.
  ULONG size = 0;
  Require("BCryptExportKey",
          BCryptExportKey(key.get(), nullptr, BCRYPT_ECCPRIVATE_BLOB, nullptr, 0, &size, 0));
  SecretBytes blob{std::vector<std::uint8_t>(size)};
  Require("BCryptExportKey", BCryptExportKey(key.get(), nullptr, BCRYPT_ECCPRIVATE_BLOB,
                                             blob.bytes().data(), size, &size, 0));
  BCRYPT_ECCKEY_BLOB header{};
  // The blob is the 8-byte header followed by X, Y and the secret number, 32 bytes each: 8 + 3 *
  // 32 = 104 bytes. The copies below rely on this size.
  if (size != sizeof header + 3 * kP256FieldSize) {
    throw SystemError(ERROR_INVALID_DATA, "BCryptExportKey wrote a blob of an unexpected size");
  }
  std::memcpy(&header, blob.bytes().data(), sizeof header);
  if (header.dwMagic != BCRYPT_ECDSA_PRIVATE_P256_MAGIC || header.cbKey != kP256FieldSize) {
    throw SystemError(ERROR_INVALID_DATA, "BCryptExportKey wrote a blob of an unexpected kind");
  }
  P256PrivateKey exported;
  const std::uint8_t* fields = blob.bytes().data() + sizeof header;
  // 0x04 marks an uncompressed point, so the point is 1 + 64 = 65 bytes: the mark, X, then Y.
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
  // The public point has to be inside the key, because the blob that CNG imports holds X and Y as
  // well as the secret.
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
  // BCryptSignHash takes its input through a pointer to non-const bytes, hence a copy of the
  // caller's digest.
  Sha256Digest hashed = digest;
  RawEcdsaSignature raw{};
  ULONG size = 0;
  Require("BCryptSignHash",
          BCryptSignHash(key.get(), nullptr, hashed.data(), static_cast<ULONG>(hashed.size()),
                         raw.data(), static_cast<ULONG>(raw.size()), &size, 0));
  if (size != raw.size()) throw SystemError(ERROR_INVALID_DATA, "BCryptSignHash: unexpected size");
  // CNG writes the two numbers of the signature side by side at a fixed width; callers get them as
  // DER instead.
  return EcdsaSignatureToDer(raw);
}

void CngSigner::WriteOwnerOnlyFile(const std::string& path, std::span<const std::uint8_t> bytes) {
  HANDLE token_handle = nullptr;
  if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token_handle)) {
    throw LastError("OpenProcessToken");
  }
  const KernelHandle token(token_handle);
  DWORD size = 0;
  // Expected to fail: with no buffer it only reports the size that the user's record needs.
  GetTokenInformation(token.get(), TokenUser, nullptr, 0, &size);
  std::vector<std::uint8_t> user(size);
  if (size == 0 || !GetTokenInformation(token.get(), TokenUser, user.data(), size, &size)) {
    throw LastError("GetTokenInformation");
  }
  // Points into `user`, which must stay alive and unchanged until the file has been created.
  const PSID sid = reinterpret_cast<const TOKEN_USER*>(user.data())->User.Sid;

  // One entry: the user, full access. Protected, so nothing is inherited from
  // the folder.
  const DWORD acl_size = sizeof(ACL) + sizeof(ACCESS_ALLOWED_ACE) + GetLengthSid(sid);
  // ACCESS_ALLOWED_ACE already counts the first 4 bytes of the SID, so this is 4 more than needed:
  // a 28-byte SID gives 8 + 12 + 28 = 48 bytes, of which 44 are used.
  std::vector<std::uint8_t> acl_bytes(acl_size);
  const auto acl = reinterpret_cast<PACL>(acl_bytes.data());
  if (!InitializeAcl(acl, acl_size, ACL_REVISION)) throw LastError("InitializeAcl");
  if (!AddAccessAllowedAce(acl, ACL_REVISION, FILE_ALL_ACCESS, sid)) {
    throw LastError("AddAccessAllowedAce");
  }
  // The descriptor refers to the list in `acl_bytes` and does not copy it, so both must live until
  // CreateFileW returns.
  SECURITY_DESCRIPTOR descriptor{};
  if (!InitializeSecurityDescriptor(&descriptor, SECURITY_DESCRIPTOR_REVISION) ||
      !SetSecurityDescriptorDacl(&descriptor, TRUE, acl, FALSE) ||
      !SetSecurityDescriptorControl(&descriptor, SE_DACL_PROTECTED, SE_DACL_PROTECTED)) {
    throw LastError("SetSecurityDescriptorDacl");
  }
  SECURITY_ATTRIBUTES attributes{sizeof attributes, &descriptor, FALSE};
  const std::wstring wide_path = Widen(path);
  // CREATE_NEW fails when the path exists. That matters because the descriptor applies only to a
  // file created here; an existing one would keep its own access list.
  FileHandle file(CreateFileW(wide_path.c_str(), GENERIC_WRITE, 0, &attributes, CREATE_NEW,
                              FILE_ATTRIBUTE_NORMAL, nullptr));
  if (!file) throw LastError("CreateFileW (new, owner only)");
  try {
    // At most 1 MiB a call: 2,500,000 bytes go out as 1,048,576, 1,048,576 and 402,848. Empty
    // input skips the loop and leaves an empty file.
    for (std::size_t done = 0; done < bytes.size();) {
      DWORD written = 0;
      const auto piece = static_cast<DWORD>(std::min<std::size_t>(bytes.size() - done, 1u << 20));
      if (!WriteFile(file.get(), bytes.data() + done, piece, &written, nullptr)) {
        throw LastError("WriteFile");
      }
      done += written;
    }
    if (!FlushFileBuffers(file.get())) throw LastError("FlushFileBuffers");
  } catch (const SystemError&) {
    // The file was opened without sharing, so it must be closed before it can be deleted by its
    // path.
    file.Reset();
    DeleteFileW(wide_path.c_str());
    throw;
  }
}

}  // namespace tuvelu::win32
