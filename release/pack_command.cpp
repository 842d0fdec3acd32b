/*
 * Packs a release folder into update.zip and ver.info and prints what to do next. PackCommand
 * turns the arguments into a PackRequest, settles links, the previous release and the signing key,
 * and rejects misuse before PackRelease does the work. Its result becomes warnings on the error
 * stream and one report on the output, which ends with the check command that CheckHint builds
 * from the same request. Misuse leaves as a UsageError, while a PackRefusal is caught here and
 * becomes the refused exit code.
 */
#include "release/subcommands.h"

#include <algorithm>

#include "package/package_signature.h"
#include "release/release_pack.h"
#include "release/tool_arguments.h"
#include "release/version_text.h"
#include "vocabulary/path_join.h"
#include "vocabulary/version_order.h"

namespace tuvelu::release {
namespace {

// The placeholder for the server in pack's closing hint: the variable a
// publisher sets once to the server base the updater is built with.
constexpr char kServerVariable[] = "TUVELU_UPDATE_SERVER_BASE";

// A word for the shell the tool runs in, quoted only when it needs to be.
std::string ShellWord(const std::string& word, char separator) {
  // An empty word is not plain: unquoted, it would vanish from the command line and shift the
  // arguments after it.
  const bool plain = !word.empty() && word.find_first_not_of(
                                          "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz"
                                          "0123456789_-.,/:\\+=@%") == std::string::npos;
  if (plain) return word;
  // A backslash as path separator stands for the Windows shell, which quotes with double quotes.
  if (separator == '\\') return "\"" + word + "\"";
  std::string quoted = "'";
  // Inside single quotes a quote cannot be escaped, so the string is closed, an escaped quote
  // added and the string opened again: it's becomes 'it'\''s'.
  for (const char c : word) quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return quoted + "'";
}

// The check command that vouches for the clients this release is for, ready
// to paste once the server variable is set.
std::string CheckHint(FileSystem& files, const PackRequest& request, const std::string& key_path,
                      char separator) {
  // Windows expands %NAME%, other shells $NAME; the double quotes there keep the value one word.
  const std::string server = separator == '\\' ? std::string("%") + kServerVariable + "%"
                                               : std::string("\"$") + kServerVariable + "\"";
  std::string command = "tuvelu-release check " + server + " --release " + ShellWord(request.out, separator);
  // For a previous folder, PackCommand has put the version found in it here, or nothing, and then
  // the option is left out.
  if (request.previous) command += " --installed " + ShellWord(*request.previous, separator);
  std::string note;
  if (!key_path.empty()) {
    // The check vouches for clients built with a key only when given it.
    std::string public_key = PublicKeyBeside(files, key_path, separator);
    if (public_key.empty()) {
      // With no public key found beside the private one, a placeholder keeps the command complete
      // and the note says what to put there.
      public_key = "PUBLIC-KEY.pem";
      note = "(PUBLIC-KEY.pem: the public key clients are built with)\n";
    }
    command += " --key " + ShellWord(public_key, separator);
  }
  return "Upload update.zip first, then ver.info, to /tuvel-setup/update/ on the update server, "
         "then, with " + std::string(kServerVariable) + " set to the server base the updater is built with "
         "(https://HOST), run\n  " + command + "\n" + note;
}

// The first line of the folder's ver.info, or nullopt when it has none.
std::optional<std::string> PreviousVersionIn(FileSystem& files, const std::string& directory, char separator) {
  const std::string path = JoinPath(directory, "ver.info", separator);
  if (!files.Attributes(path).exists) return std::nullopt;
  std::unique_ptr<ReadableFile> file = files.OpenRead(path);
  // Reads at most 4096 bytes, enough for a first line, so that a huge file is not loaded.
  std::string bytes(static_cast<std::size_t>(std::min<std::uint64_t>(file->Size(), 4096)), '\0');
  // Trimmed to the count actually read, so that no padding zeros end up in the version.
  bytes.resize(file->ReadAt(0, std::span(reinterpret_cast<std::uint8_t*>(bytes.data()), bytes.size())));
  return std::string(FirstLine(bytes));
}

}  // namespace

int PackCommand(const std::vector<std::string>& given, ToolServices& services) {
  std::vector<std::string> arguments;
  bool verbose = false;
  // The flag takes no value, so it is removed here, wherever it stands, and Parse sees just
  // options with one.
  for (const std::string& argument : given) {
    if (argument == "--verbose") {
      verbose = true;
    } else {
      arguments.push_back(argument);
    }
  }
  const ParsedArguments parsed = Parse(arguments, {"--version", "--out", "--previous", "--sign"}, "");
  if (parsed.positionals.size() != 1) throw UsageError("pack takes one folder, DIR");
  const auto version = Option(parsed, "--version");
  const auto out = Option(parsed, "--out");
  if (!version) throw UsageError("pack needs --version V");
  if (!out) throw UsageError("pack needs --out OUT");
  const char separator = services.system.PathSeparator();
  PackRequest request{FollowArgumentLink(services.files, parsed.positionals.front()), *version,
                      FollowArgumentLink(services.files, *out), Option(parsed, "--previous")};
  // A folder: the previous release as clients have it; its ver.info's first
  // line, where it has one, is the previous version.
  if (request.previous && services.files.Attributes(*request.previous).directory) {
    // The folder is kept first, because the next line overwrites previous with the version read
    // from it, or with nullopt when the folder has no ver.info.
    request.previous_directory = FollowArgumentLink(services.files, *request.previous);
    request.previous = PreviousVersionIn(services.files, *request.previous_directory, separator);
  }
  const FileAttributes directory = services.files.Attributes(request.directory);
  if (!directory.exists) throw UsageError("DIR " + request.directory + " does not exist");
  if (!directory.directory) throw UsageError("DIR " + request.directory + " is not a folder");
  // Tested on the paths with links followed, so that a link cannot hide that OUT lies within DIR.
  // The message shows the argument as it was typed.
  if (IsInside(request.out, request.directory, separator)) {
    throw UsageError("--out " + *out + " is inside the release folder " + request.directory +
                     ": the next pack would put update.zip and ver.info into the release; give "
                     "a folder outside it");
  }
  // Declared out here because request.signing will point into it: it must live until PackRelease
  // has returned.
  std::optional<PackSigning> signing;
  std::string key_path;
  if (const auto given_key = Option(parsed, "--sign")) {
    // Also tells CheckHint that the release is signed: an empty key_path means no --key in the
    // hint.
    key_path = FollowArgumentLink(services.files, *given_key);
    signing.emplace(PackSigning{SigningKey(key_path, ReadArgumentFile(services.files, "--sign", key_path)),
                                services.crypto, services.signer});
    request.signing = &*signing;
  }
  try {
    const PackResult result = PackRelease(services.files, services.crypto, separator, request);
    for (const std::string& warning : result.warnings) {
      services.err.Write(Printable("warning: " + warning + "\n"));
    }
    const std::string package_path = JoinPath(request.out, "update.zip", separator);
    const std::string version_path = JoinPath(request.out, "ver.info", separator);
    std::string report = "packed " + std::to_string(result.entries.size()) + " files into " +
                         package_path + " (" + std::to_string(result.package_size) + " bytes" +
                         (signing ? ", signed" : "") + ") and wrote " + version_path + "\n";
    if (verbose) {
      for (const std::string& name : result.entries) {
        report += "  " + name;
        if (result.version_file_added && name == "ver.info") report += "  (made, holding the version)";
        report += "\n";
      }
    } else if (result.version_file_added) {
      report += "  (ver.info made, holding the version; --verbose lists every file)\n";
    }
    if (result.from_previous) {
      // Reads previous_directory without a test, so from_previous may be set only for a previous
      // release given as a folder.
      report += DescribeDifferentialFetch(*request.previous_directory, *result.from_previous) + "\n";
    }
    report += CheckHint(services.files, request, key_path, separator);
    services.out.Write(Printable(report));
    return kExitSuccess;
  } catch (const PackRefusal& refusal) {
    services.err.Write(Printable(std::string("tuvelu-release pack: refused: ") + refusal.what() + "\n"));
    return kExitRefused;
  }
}

}  // namespace tuvelu::release
