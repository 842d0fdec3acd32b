#include "release/subcommands.h"

#include <algorithm>

#include "package/package_signature.h"
#include "platform/key_encoding.h"
#include "release/release_check.h"
#include "release/tool_arguments.h"
#include "release/version_text.h"
#include "vocabulary/decimal.h"

namespace tuvelu::release {
namespace {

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

}  // namespace

int CheckCommand(const std::vector<std::string>& arguments, ToolServices& services) {
  const ParsedArguments parsed =
      Parse(arguments, {"--release", "--key", "--parallel", "--ca"}, "--installed");
  if (parsed.positionals.size() != 1) throw UsageError("check takes one server, https://HOST[:PORT]");
  CheckRequest request;
  request.server_base = ServerBase(parsed.positionals.front());
  request.release_directory = Option(parsed, "--release");
  if (const auto parallel = Option(parsed, "--parallel")) {
    const auto pieces = ParseDecimal(*parallel, 99);
    if (!pieces || *pieces < 1) {
      throw UsageError("--parallel takes a number of pieces from 1 to 99, not " + *parallel);
    }
    request.parallel_pieces = static_cast<int>(*pieces);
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
  if (const auto ca_path = Option(parsed, "--ca")) {
    if (!services.trust_only) {
      throw UsageError("--ca works with the Linux tool only: on Windows the check verifies "
                       "certificates against Windows' own store, as clients do; check a staging "
                       "server with a private authority from Linux");
    }
    std::optional<std::vector<std::uint8_t>> certificate;
    try {
      certificate = ReadPemFile(services.files, *ca_path, "CERTIFICATE");
    } catch (const SystemError& error) {
      throw UsageError(*ca_path + " cannot be read: " + error.what());
    }
    if (!certificate) throw UsageError(*ca_path + " is not a PEM certificate (BEGIN CERTIFICATE)");
    services.trust_only(*ca_path);
    request.ca_file = *ca_path;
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
    // Only the clients the check stood in for are vouched for.
    std::string clients;
    if (request.public_key) {
      clients = "every client built with " + request.public_key_file + " can install this release";
    } else {
      const auto signature = std::find_if(reports.begin(), reports.end(), [](const CheckReport& r) {
        return r.name == kPackageSignatureCheck;
      });
      const bool unsigned_package = signature != reports.end() && !signature->warnings.empty();
      clients = "every client built without a publisher's key can install this release; " +
                std::string(unsigned_package
                                ? "clients built with one refuse it, as it is unsigned"
                                : "for clients built with one, check again with --key PUB");
    }
    services.out.Write("result: all " + std::to_string(total) + " checks passed: " + clients + "\n");
    return kExitSuccess;
  }
  services.out.Write("result: " + std::to_string(passed) + " of " + std::to_string(total) +
                     " checks passed, " + std::to_string(failed) + " failed, " +
                     std::to_string(skipped) + " skipped: the release is not ready\n");
  return kExitFailure;
}

}  // namespace tuvelu::release
