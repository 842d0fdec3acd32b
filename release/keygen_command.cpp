/*
 * Makes a publisher's signing key pair and stores it as two PEM files in one folder. The
 * arguments, the folder and both target names are examined before anything is written, so a
 * refusal leaves the disk as it was. The pair is then generated, turned from DER into PEM and
 * written, private key first, and the closing message tells how to use the two files.
 */
#include "release/subcommands.h"

#include "platform/key_encoding.h"
#include "release/release_pack.h"
#include "release/tool_arguments.h"
#include "release/version_text.h"
#include "vocabulary/path_join.h"

namespace tuvelu::release {
namespace {

constexpr char kPrivateKeyFile[] = "publisher-private.pem";
constexpr char kPublicKeyFile[] = "publisher-public.pem";

}  // namespace

int KeygenCommand(const std::vector<std::string>& arguments, ToolServices& services) {
  const ParsedArguments parsed = Parse(arguments, {}, "");
  if (parsed.positionals.size() != 1) throw UsageError("keygen takes one folder");
  // The folder may be absent, in which case it is made further down; an existing file of that name
  // is a usage error.
  const std::string& out = parsed.positionals.front();
  const char separator = services.system.PathSeparator();
  const std::string private_path = JoinPath(out, kPrivateKeyFile, separator);
  const std::string public_path = JoinPath(out, kPublicKeyFile, separator);
  const FileAttributes folder = services.files.Attributes(out);
  if (folder.exists && !folder.directory) throw UsageError("OUT " + out + " is not a folder");
  // Both names are tested before either is written: one leftover file is enough to refuse, so a
  // new private key cannot end up beside an old public one.
  for (const std::string& path : {private_path, public_path}) {
    if (services.files.Attributes(path).exists) {
      services.err.Write(Printable("tuvelu-release keygen: refused: " + path +
                                   " exists; a key is never replaced (clients built with it "
                                   "would accept nothing else). Choose another folder.\n"));
      return kExitRefused;
    }
  }
  // Comes after the refusals, so that a refused call creates no folder.
  if (!folder.exists) MakeDirectories(services.files, out, separator);
  const SigningKeyPair pair = services.signer.GenerateKeyPair();
  const std::string private_pem = DerToPem(pair.private_key, "PRIVATE KEY");
  const std::string public_pem = DerToPem(pair.public_key, "PUBLIC KEY");
  // The PEM text is passed as its bytes, without a terminating zero.
  services.signer.WriteOwnerOnlyFile(
      private_path, std::span(reinterpret_cast<const std::uint8_t*>(private_pem.data()), private_pem.size()));
  // Never writable by others, whatever the umask: whoever could change it
  // would choose the key the next build trusts.
  services.signer.WriteOwnerOnlyFile(
      public_path, std::span(reinterpret_cast<const std::uint8_t*>(public_pem.data()), public_pem.size()));
  services.out.Write(Printable(
      "wrote " + private_path + " (the private key, readable by you alone)\n"
      "  and " + public_path + " (the public key)\n"
      "Sign releases with: tuvelu-release pack ... --sign " + private_path + "\n"
      "Build the updater with: -DTUVELU_PACKAGE_PUBLIC_KEY=" + public_path + "\n"
      "Keep the private key off the update server and out of the repository, with an offline copy.\n"));
  return kExitSuccess;
}

}  // namespace tuvelu::release
