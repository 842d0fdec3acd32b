/*
 * Runs the check subcommand in two stages. ReadCheckRequest turns the arguments into a
 * CheckRequest and throws UsageError on those it refuses; CheckCommand then applies the
 * certificate authority, if one was given, and runs CheckRelease. Reports are printed to out as
 * they arrive through a callback, while progress goes to err. Verdict weighs the request and the
 * outcome together and supplies the closing summary and the exit status.
 */
#include "release/subcommands.h"

#include "package/package_signature.h"
#include "platform/key_encoding.h"
#include "release/release_check.h"
#include "release/tool_arguments.h"
#include "release/version_text.h"
#include "vocabulary/decimal.h"
#include "vocabulary/path_join.h"

namespace tuvelu::release {
namespace {

// Builds one report as text with its details in a column: an 8-character name gets 12 spaces, so
// the detail starts after 4 + 2 + 20 + 1 = 27 characters. A name longer than 20 is kept whole and
// pushes the detail right. Fix and warning lines are indented by six, which puts them under the
// name.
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

// Every argument is read and judged here, before a request is sent.
CheckRequest ReadCheckRequest(const std::vector<std::string>& arguments, ToolServices& services) {
  const ParsedArguments parsed =
      Parse(arguments, {"--release", "--key", "--parallel", "--ca", "--highest", "--from"}, "--installed");
  if (parsed.positionals.size() != 1) throw UsageError("check takes one server, https://HOST[:PORT]");
  const char separator = services.system.PathSeparator();
  CheckRequest request;
  request.server_base = ServerBase(parsed.positionals.front());
  if (const auto release = Option(parsed, "--release")) {
    const FileAttributes folder = services.files.Attributes(*release);
    if (!folder.exists || !folder.directory) {
      throw UsageError("--release " + *release + " is not a folder: give OUT, the folder "
                       "tuvelu-release pack wrote update.zip and ver.info into");
    }
    // Only the presence of both files is tested here; their contents are not read at this point.
    for (const char* name : {"update.zip", "ver.info"}) {
      if (!services.files.Attributes(JoinPath(*release, name, separator)).exists) {
        throw UsageError("--release " + *release + " holds no " + name + ": give OUT, the folder "
                         "tuvelu-release pack wrote update.zip and ver.info into");
      }
    }
    request.release_directory = *release;
  }
  if (const auto from = Option(parsed, "--from")) {
    const FileAttributes folder = services.files.Attributes(*from);
    if (!folder.exists || !folder.directory) {
      throw UsageError("--from " + *from + " is not a folder: give an application directory as a "
                       "client has it installed");
    }
    request.installed_directory = *from;
  }
  if (const auto parallel = Option(parsed, "--parallel")) {
    // The upper bound is handed to ParseDecimal, while 0 is turned away by the test below. The
    // cast to int therefore only sees 1 to 99.
    const auto pieces = ParseDecimal(*parallel, 99);
    if (!pieces || *pieces < 1) {
      throw UsageError("--parallel takes a number of pieces from 1 to 99, not " + *parallel);
    }
    request.parallel_pieces = static_cast<int>(*pieces);
  }
  // Walks all parsed options instead of asking Option for one value, so a repeated --installed
  // adds a version each time, in the order parsed.options holds them.
  for (const auto& [option, value] : parsed.options) {
    if (option == "--installed") request.installed_versions.push_back(value);
  }
  // Must come before --highest, which looks at request.public_key to decide whether it is allowed.
  if (const auto key_path = Option(parsed, "--key")) {
    request.public_key = CheckingKey(services.files, *key_path,
                                     ReadArgumentFile(services.files, "--key", *key_path), separator);
    request.public_key_file = *key_path;
  }
  if (const auto highest = Option(parsed, "--highest")) {
    if (!request.public_key) {
      throw UsageError("--highest is for clients built with a key, which keep the highest version "
                       "they installed; give --key PUB with it");
    }
    if (const std::string problem = VersionProblem(*highest); !problem.empty()) {
      throw UsageError("--highest " + Quoted(*highest) + " is no version: " + problem);
    }
    request.highest_published = *highest;
  }
  if (const auto ca_path = Option(parsed, "--ca")) {
    // An empty trust_only marks a platform without this feature, as the Windows tool passes it.
    // Testing it first also upholds what CheckCommand relies on: a non-empty ca_file means
    // trust_only can be called.
    if (!services.trust_only) {
      throw UsageError("--ca works with the Linux tool only: on Windows the check verifies "
                       "certificates against Windows' own store, as clients do; check a staging "
                       "server with a private authority from Linux");
    }
    // The decoded certificate is dropped; decoding serves only to reject a wrong file early, and
    // the request carries the path.
    if (!PemToDer(ReadArgumentFile(services.files, "--ca", *ca_path), "CERTIFICATE")) {
      throw UsageError("--ca " + *ca_path + " is not a PEM certificate (BEGIN CERTIFICATE)");
    }
    request.ca_file = *ca_path;
  }
  return request;
}

}  // namespace

int CheckCommand(const std::vector<std::string>& arguments, ToolServices& services) {
  const CheckRequest request = ReadCheckRequest(arguments, services);
  // Has to precede CheckRelease, so that the authority is in force before the check uses the HTTP
  // client.
  if (!request.ca_file.empty()) services.trust_only(request.ca_file);
  ProgressLine progress(services.err);
  const CheckOutcome outcome =
      CheckRelease(services, request, progress, [&](const CheckReport& report) {
        // out and err may be the same terminal, so the progress line is finished before a report
        // is written.
        progress.Finish();
        services.out.Write(Printable(ReportLine(report)));
      });
  const CheckVerdict verdict = Verdict(request, outcome);
  services.out.Write(Printable(verdict.summary));
  return verdict.exit_status;
}

}  // namespace tuvelu::release
