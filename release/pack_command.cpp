#include "release/subcommands.h"

#include "package/package_signature.h"
#include "platform/key_encoding.h"
#include "release/release_pack.h"
#include "release/tool_arguments.h"
#include "release/version_text.h"

namespace tuvelu::release {

int PackCommand(const std::vector<std::string>& given, ToolServices& services) {
  std::vector<std::string> arguments;
  bool verbose = false;
  for (const std::string& argument : given) {
    if (argument == "--verbose") {
      verbose = true;
    } else {
      arguments.push_back(argument);
    }
  }
  const ParsedArguments parsed = Parse(arguments, {"--version", "--out", "--previous", "--sign"}, "");
  if (parsed.positionals.size() != 1) throw UsageError("pack takes one folder");
  const auto version = Option(parsed, "--version");
  const auto out = Option(parsed, "--out");
  if (!version) throw UsageError("pack needs --version V");
  if (!out) throw UsageError("pack needs --out OUT");
  PackRequest request{FollowArgumentLink(services.files, parsed.positionals.front()), *version,
                      FollowArgumentLink(services.files, *out), Option(parsed, "--previous")};
  std::optional<PackSigning> signing;
  if (const auto given_key = Option(parsed, "--sign")) {
    const std::string key_path = FollowArgumentLink(services.files, *given_key);
    if (const std::string problem = PrivateKeyFileProblem(services.files, key_path); !problem.empty()) {
      services.err.Write(Printable("tuvelu-release pack: refused: " + problem + ".\n"));
      return kExitFailure;
    }
    std::optional<std::vector<std::uint8_t>> key = ReadPemFile(services.files, key_path, "PRIVATE KEY");
    signing.emplace(PackSigning{std::move(*key), services.crypto, services.signer});
    request.signing = &*signing;
  }
  try {
    const PackResult result = PackRelease(services.files, services.system.PathSeparator(), request);
    for (const std::string& warning : result.warnings) {
      services.err.Write(Printable("warning: " + warning + "\n"));
    }
    const char separator = services.system.PathSeparator();
    std::string out_path = request.out;
    if (out_path.empty() || out_path.back() != separator) out_path += separator;
    std::string report = "packed " + std::to_string(result.entries.size()) + " files into " +
                         out_path + "update.zip (" + std::to_string(result.package_size) +
                         " bytes" + (signing ? ", signed" : "") + ") and wrote " + out_path +
                         "ver.info\n";
    if (verbose) {
      for (const std::string& name : result.entries) {
        report += "  " + name;
        if (result.version_file_added && name == "ver.info") report += "  (made, holding the version)";
        report += "\n";
      }
    } else if (result.version_file_added) {
      report += "  (ver.info made, holding the version; --verbose lists every file)\n";
    }
    report += "Upload update.zip first, then ver.info, to /tuvel-setup/update/ on the update "
              "server, then run\n"
              "  tuvelu-release check https://HOST --release " + request.out;
    if (signing) {
      // The check vouches for clients built with a key only when given it.
      std::string public_key = "PUBLIC-KEY.pem";
      const std::string key_path = FollowArgumentLink(services.files, *Option(parsed, "--sign"));
      const std::string private_name = "publisher-private.pem";
      if (key_path.ends_with(private_name)) {
        const std::string sibling =
            key_path.substr(0, key_path.size() - private_name.size()) + "publisher-public.pem";
        if (services.files.Attributes(sibling).exists) public_key = sibling;
      }
      report += " --key " + public_key;
      if (public_key == "PUBLIC-KEY.pem") report += "\n(PUBLIC-KEY.pem: the public key clients are built with)";
    }
    report += "\n";
    services.out.Write(Printable(report));
    return kExitSuccess;
  } catch (const PackRefusal& refusal) {
    services.err.Write(Printable(std::string("tuvelu-release pack: refused: ") + refusal.what() + "\n"));
    return kExitFailure;
  }
}

}  // namespace tuvelu::release
