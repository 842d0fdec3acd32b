#include "release/release_tool.h"

#include <algorithm>
#include <optional>
#include <stdexcept>

#include "install/package_signature.h"
#include "platform/key_encoding.h"
#include "release/release_check.h"
#include "release/release_pack.h"
#include "release/version_text.h"

namespace tuvelu::release {
namespace {

constexpr char kUsage[] =
    "usage: tuvelu-release pack DIR --version V --out OUT [--previous P] [--sign KEY]\n"
    "       tuvelu-release check https://HOST[:PORT] [--release OUT] [--installed V ...] [--key PUB]\n"
    "                            [--parallel N]\n"
    "       tuvelu-release keygen OUT\n"
    "       tuvelu-release (pack | check | keygen) --help\n";

constexpr char kHelp[] =
    "tuvelu-release makes and checks releases of the Tuvel update installer.\n"
    "\n"
    "  pack   makes update.zip and ver.info from a folder of release files,\n"
    "         refusing anything that clients would refuse or choke on\n"
    "  check  checks a published release against the server the way clients\n"
    "         will meet it, with the updater's own code\n"
    "  keygen makes the publisher's key pair for signed packages\n"
    "\n"
    "Publishing an update: pack, upload OUT/update.zip and OUT/ver.info to\n"
    "/tuvel-setup/update/ on the update server, then check.\n"
    "\n";

constexpr char kPackHelp[] =
    "usage: tuvelu-release pack DIR --version V --out OUT [--previous P] [--sign KEY]\n"
    "\n"
    "Makes a release from the files of DIR (plain files at its top level, tuvel.exe\n"
    "among them). Writes OUT/update.zip, the package, and OUT/ver.info, the version\n"
    "V with no line break after it; OUT is made when missing. Upload both, as they\n"
    "are, to /tuvel-setup/update/ on the update server.\n"
    "\n"
    "The package is deflated, marks every name with a character outside ASCII as\n"
    "UTF-8, and carries a ver.info holding V (DIR's own ver.info is used when its\n"
    "first line is V). The same files and V always give the same bytes.\n"
    "\n"
    "Refuses, with the reason, and writes nothing, when:\n"
    "  - V is empty, holds a line break, a byte-order mark, a control character or\n"
    "    a character outside ASCII, or starts or ends with a blank;\n"
    "  - --previous P is given and V does not sort after P as text, character by\n"
    "    character, which is how clients compare versions (1.10 sorts before 1.9);\n"
    "    a warning when text order and a numeric reading disagree;\n"
    "  - DIR holds a folder, a link or anything else that is not a plain file, or\n"
    "    has no tuvel.exe;\n"
    "  - a name is not a valid Windows file name (a device name such as CON or\n"
    "    AUX, a character such as : * ? \" < > |, a trailing dot or blank), is one\n"
    "    of the installer's own (update.zip, .tuvelu-staging), or two names are one\n"
    "    file on Windows (they differ only in case);\n"
    "  - DIR's ver.info does not start with the line V;\n"
    "  - the package would be 2 GiB or more.\n"
    "\n"
    "With --sign KEY (the private key file of tuvelu-release keygen, or any PEM\n"
    "PKCS#8 P-256 key), the package carries the publisher's signature in its archive\n"
    "comment; updaters built with the matching public key (TUVELU_PACKAGE_PUBLIC_KEY)\n"
    "install only packages signed so.\n"
    "\n"
    "Exit status: 0 made, 1 refused or failed, 2 wrong usage.\n";

constexpr char kCheckHelp[] =
    "usage: tuvelu-release check https://HOST[:PORT] [--release OUT] [--installed V ...] [--key PUB]\n"
    "                            [--parallel N]\n"
    "\n"
    "Checks the release published on the update server the way clients will meet\n"
    "it, with the updater's own requests (TLS 1.2 only, the certificate verified\n"
    "against the system's trust store, the updater's headers), its own download\n"
    "and its own package checks. Each check is reported on its own line, with what\n"
    "to fix when it fails:\n"
    "\n"
    "  connection           HTTPS with TLS 1.2 and a certificate clients trust\n"
    "  version file         GET ver.info answers 200 with a body and no\n"
    "                       Content-Encoding\n"
    "  version text         ver.info holds the version alone: no line break,\n"
    "                       byte-order mark or blanks around it, ASCII only\n"
    "  cache-busting query  ?avoidTheCaches= with a decimal point and with a\n"
    "                       decimal comma both return the same version\n"
    "  size probe           HEAD with Range: bytes=0- answers 206 with the\n"
    "                       package's Content-Length, under 2 GiB\n"
    "  ranged pieces        every ranged GET of the download answers 206 with the\n"
    "                       right Content-Range; with --parallel N (2 to 99), with\n"
    "                       up to N pieces in flight at once, as clients built\n"
    "                       with TUVELU_PARALLEL_PIECES=N fetch them (a server\n"
    "                       whose rate limit refuses them fails here)\n"
    "  package archive      the package passes every check the installer makes\n"
    "                       before it touches a file; non-ASCII names marked UTF-8\n"
    "  main program         the package carries tuvel.exe\n"
    "  package version      the package's ver.info starts with the served version\n"
    "  release ver.info     with --release OUT (the folder pack wrote): the served\n"
    "  release update.zip   objects equal OUT/ver.info and OUT/update.zip, byte\n"
    "                       for byte\n"
    "  package signature    with --key PUB (the public key clients are built\n"
    "                       with): the package is signed with its private key\n"
    "  installed V          with --installed V (repeatable, or several V): a client\n"
    "                       at V is offered the update; a warning when the text\n"
    "                       order clients use and a numeric reading disagree\n"
    "\n"
    "A check that needs one that failed is reported as skipped. The last line sums\n"
    "up. While the package downloads, a progress bar is shown on a terminal.\n"
    "\n"
    "Exit status: 0 when every check passed, 1 otherwise, 2 wrong usage.\n";

constexpr char kKeygenHelp[] =
    "usage: tuvelu-release keygen OUT\n"
    "\n"
    "Makes the publisher's ECDSA P-256 key pair for signed packages, in the folder\n"
    "OUT (made when missing), and never replaces a key:\n"
    "  OUT/publisher-private.pem  the private key (PEM PKCS#8), readable by you\n"
    "                             alone; it signs releases: tuvelu-release pack\n"
    "                             ... --sign OUT/publisher-private.pem\n"
    "  OUT/publisher-public.pem   the public key (PEM SubjectPublicKeyInfo), for\n"
    "                             the updater's build: cmake\n"
    "                             -DTUVELU_PACKAGE_PUBLIC_KEY=OUT/publisher-public.pem\n"
    "Both are read by openssl too. Keep the private key off the update server and\n"
    "out of the repository, with an offline copy: whoever holds it can publish\n"
    "code that every client runs.\n"
    "\n"
    "Exit status: 0 made, 1 failed, 2 wrong usage.\n";

constexpr char kPrivateKeyFile[] = "publisher-private.pem";
constexpr char kPublicKeyFile[] = "publisher-public.pem";

class UsageError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

bool IsHelp(const std::string& argument) { return argument == "--help" || argument == "-h"; }

// The options after a subcommand: positionals, and each option with the
// values that follow it.
struct ParsedArguments {
  std::vector<std::string> positionals;
  std::vector<std::pair<std::string, std::string>> options;
};

ParsedArguments Parse(const std::vector<std::string>& arguments,
                      const std::vector<std::string>& single, const std::string& repeatable) {
  ParsedArguments parsed;
  for (std::size_t i = 1; i < arguments.size(); ++i) {
    const std::string& argument = arguments[i];
    if (!argument.starts_with("--")) {
      parsed.positionals.push_back(argument);
      continue;
    }
    const bool is_single = std::find(single.begin(), single.end(), argument) != single.end();
    if (!is_single && argument != repeatable) throw UsageError("unknown option " + argument);
    if (i + 1 >= arguments.size()) throw UsageError(argument + " needs a value");
    if (is_single) {
      for (const auto& [name, value] : parsed.options) {
        if (name == argument) throw UsageError(argument + " given twice");
      }
      parsed.options.emplace_back(argument, arguments[++i]);
      continue;
    }
    // The repeatable option takes every value up to the next option.
    parsed.options.emplace_back(argument, arguments[++i]);
    while (i + 1 < arguments.size() && !arguments[i + 1].starts_with("--")) {
      parsed.options.emplace_back(argument, arguments[++i]);
    }
  }
  return parsed;
}

std::optional<std::string> Option(const ParsedArguments& parsed, const std::string& name) {
  for (const auto& [option, value] : parsed.options) {
    if (option == name) return value;
  }
  return std::nullopt;
}

// https://HOST or https://HOST:PORT, as clients are built with it.
std::string ServerBase(std::string base) {
  if (base.ends_with("/")) base.pop_back();
  const std::string scheme = "https://";
  const bool valid =
      base.starts_with(scheme) && base.size() > scheme.size() &&
      base.find_first_of("/?#@\\ \t\r\n", scheme.size()) == std::string::npos;
  if (!valid) {
    throw UsageError("the server must be given as https://HOST or https://HOST:PORT, as the "
                     "updater is built with it, not " + base);
  }
  return base;
}

// The DER inside a PEM key file of at most 64 KiB; nullopt when it holds no
// such block.
std::optional<std::vector<std::uint8_t>> ReadPemFile(FileSystem& files, const std::string& path,
                                                     const char* label) {
  std::unique_ptr<ReadableFile> file = files.OpenRead(path);
  std::vector<std::uint8_t> bytes(static_cast<std::size_t>(std::min<std::uint64_t>(file->Size(), 65536)));
  bytes.resize(file->ReadAt(0, bytes));
  return PemToDer(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()), label);
}

std::string JoinPath(const std::string& directory, const std::string& name, char separator) {
  if (!directory.empty() && directory.back() == separator) return directory + name;
  return directory + separator + name;
}

int Keygen(const std::vector<std::string>& arguments, ToolServices& services) {
  const ParsedArguments parsed = Parse(arguments, {}, "");
  if (parsed.positionals.size() != 1) throw UsageError("keygen takes one folder");
  const std::string& out = parsed.positionals.front();
  const char separator = services.system.PathSeparator();
  const std::string private_path = JoinPath(out, kPrivateKeyFile, separator);
  const std::string public_path = JoinPath(out, kPublicKeyFile, separator);
  const FileAttributes folder = services.files.Attributes(out);
  if (folder.exists && !folder.directory) throw std::runtime_error(out + " is not a folder");
  for (const std::string& path : {private_path, public_path}) {
    if (services.files.Attributes(path).exists) {
      services.err.Write(Printable("tuvelu-release keygen: refused: " + path +
                                   " exists; a key is never replaced (clients built with it "
                                   "would accept nothing else). Choose another folder.\n"));
      return kExitFailure;
    }
  }
  if (!folder.exists) services.files.MakeDirectory(out);
  const SigningKeyPair pair = services.signer.GenerateKeyPair();
  const std::string private_pem = DerToPem(pair.private_key, "PRIVATE KEY");
  const std::string public_pem = DerToPem(pair.public_key, "PUBLIC KEY");
  services.signer.WriteOwnerOnlyFile(
      private_path, std::span(reinterpret_cast<const std::uint8_t*>(private_pem.data()), private_pem.size()));
  std::unique_ptr<WritableFile> public_file = services.files.OpenWrite(public_path);
  public_file->Append(std::span(reinterpret_cast<const std::uint8_t*>(public_pem.data()), public_pem.size()));
  public_file->Close();
  services.out.Write(Printable(
      "wrote " + private_path + " (the private key, readable by you alone)\n"
      "  and " + public_path + " (the public key)\n"
      "Sign releases with: tuvelu-release pack ... --sign " + private_path + "\n"
      "Build the updater with: -DTUVELU_PACKAGE_PUBLIC_KEY=" + public_path + "\n"
      "Keep the private key off the update server and out of the repository, with an offline copy.\n"));
  return kExitSuccess;
}

int Pack(const std::vector<std::string>& arguments, ToolServices& services) {
  const ParsedArguments parsed = Parse(arguments, {"--version", "--out", "--previous", "--sign"}, "");
  if (parsed.positionals.size() != 1) throw UsageError("pack takes one folder");
  const auto version = Option(parsed, "--version");
  const auto out = Option(parsed, "--out");
  if (!version) throw UsageError("pack needs --version V");
  if (!out) throw UsageError("pack needs --out OUT");
  PackRequest request{parsed.positionals.front(), *version, *out, Option(parsed, "--previous")};
  std::optional<PackSigning> signing;
  if (const auto key_path = Option(parsed, "--sign")) {
    std::optional<std::vector<std::uint8_t>> key = ReadPemFile(services.files, *key_path, "PRIVATE KEY");
    if (!key || !P256PrivateKeyOf(*key)) {
      services.err.Write(Printable("tuvelu-release pack: refused: " + *key_path +
                                   " is not a PEM private key (PKCS#8) of an ECDSA P-256 key "
                                   "pair with its public point, as tuvelu-release keygen and "
                                   "openssl genpkey write it.\n"));
      return kExitFailure;
    }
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
    for (const std::string& name : result.entries) {
      report += "  " + name;
      if (result.version_file_added && name == "ver.info") report += "  (made, holding the version)";
      report += "\n";
    }
    report += "Upload both to /tuvel-setup/update/ on the update server, then run\n"
              "  tuvelu-release check https://HOST --release " + request.out + "\n";
    services.out.Write(Printable(report));
    return kExitSuccess;
  } catch (const PackRefusal& refusal) {
    services.err.Write(Printable(std::string("tuvelu-release pack: refused: ") + refusal.what() + "\n"));
    return kExitFailure;
  }
}

std::string ReportLine(const CheckReport& report) {
  static constexpr std::size_t kNameWidth = 20;
  const char* state = report.state == CheckState::kPassed   ? "PASS"
                      : report.state == CheckState::kFailed ? "FAIL"
                                                            : "SKIP";
  std::string name = report.name;
  if (name.size() < kNameWidth) name.append(kNameWidth - name.size(), ' ');
  std::string line = std::string(state) + "  " + name + " " + report.detail + "\n";
  if (!report.fix.empty()) line += "      fix: " + report.fix + "\n";
  for (const std::string& warning : report.warnings) line += "      warning: " + warning + "\n";
  return line;
}

int Check(const std::vector<std::string>& arguments, ToolServices& services) {
  const ParsedArguments parsed = Parse(arguments, {"--release", "--key", "--parallel"}, "--installed");
  if (parsed.positionals.size() != 1) throw UsageError("check takes one server, https://HOST[:PORT]");
  CheckRequest request;
  request.server_base = ServerBase(parsed.positionals.front());
  request.release_directory = Option(parsed, "--release");
  if (const auto parallel = Option(parsed, "--parallel")) {
    if (parallel->empty() || parallel->size() > 2 ||
        parallel->find_first_not_of("0123456789") != std::string::npos || std::stoi(*parallel) < 1) {
      throw UsageError("--parallel takes a number of pieces from 1 to 99, not " + *parallel);
    }
    request.parallel_pieces = std::stoi(*parallel);
  }
  for (const auto& [option, value] : parsed.options) {
    if (option == "--installed") request.installed_versions.push_back(value);
  }
  if (const auto key_path = Option(parsed, "--key")) {
    request.public_key = ReadPemFile(services.files, *key_path, "PUBLIC KEY");
    if (!request.public_key || !P256PublicPointOf(*request.public_key)) {
      throw UsageError(*key_path + " is not a PEM public key of an ECDSA P-256 key pair");
    }
    request.public_key_file = *key_path;
  }
  ProgressLine progress(services.err);
  const std::vector<CheckReport> reports =
      CheckRelease(services, request, progress, [&](const CheckReport& report) {
        progress.Finish();
        services.out.Write(Printable(ReportLine(report)));
      });
  int passed = 0, failed = 0, skipped = 0;
  for (const CheckReport& report : reports) {
    if (report.state == CheckState::kPassed) ++passed;
    if (report.state == CheckState::kFailed) ++failed;
    if (report.state == CheckState::kSkipped) ++skipped;
  }
  const int total = static_cast<int>(reports.size());
  if (passed == total) {
    services.out.Write("result: all " + std::to_string(total) +
                       " checks passed: every client can install this release\n");
    return kExitSuccess;
  }
  services.out.Write("result: " + std::to_string(passed) + " of " + std::to_string(total) +
                     " checks passed, " + std::to_string(failed) + " failed, " +
                     std::to_string(skipped) + " skipped: the release is not ready\n");
  return kExitFailure;
}

}  // namespace

int RunReleaseTool(const std::vector<std::string>& arguments, ToolServices& services) {
  try {
    if (arguments.empty()) throw UsageError("a subcommand is needed");
    const std::string& command = arguments.front();
    if (IsHelp(command)) {
      services.out.Write(std::string(kHelp) + kUsage);
      return kExitSuccess;
    }
    if (command != "pack" && command != "check" && command != "keygen") {
      throw UsageError("unknown subcommand " + command);
    }
    for (const std::string& argument : arguments) {
      if (IsHelp(argument)) {
        services.out.Write(command == "pack" ? kPackHelp : command == "check" ? kCheckHelp : kKeygenHelp);
        return kExitSuccess;
      }
    }
    if (command == "keygen") return Keygen(arguments, services);
    return command == "pack" ? Pack(arguments, services) : Check(arguments, services);
  } catch (const UsageError& error) {
    services.err.Write(Printable(std::string("tuvelu-release: ") + error.what() + "\n") + kUsage);
    return kExitUsage;
  } catch (const std::exception& error) {
    services.err.Write(Printable(std::string("tuvelu-release: ") + error.what() + "\n"));
    return kExitFailure;
  }
}

}  // namespace tuvelu::release
