/*
 * Checks a published release by acting as its clients do and reporting what each step means for
 * them. Checker::Run fetches ver.info, downloads the package into a work directory through the
 * updater's own code, and then judges the archive, its version, its signature and its fitness for
 * differential updates, and compares it with local files and known versions. A recording HTTP
 * client keeps the exchanges, from which most explanations are drawn. Reports go to the callback
 * as they arise and are kept, and later checks look there to decide whether they can run. Verdict
 * turns the collected reports into an exit code and a closing line.
 */
#include "release/release_check.h"

#include <algorithm>

#include "package/entry_names.h"
#include "package/package_signature.h"
#include "package/package_version.h"
#include "package/update_plan.h"
#include "package/zip_reader.h"
#include "release/check_exchanges.h"
#include "release/release_pack.h"
#include "release/tool_arguments.h"
#include "release/version_text.h"
#include "transfer/http_fields.h"
#include "transfer/parallel_download.h"
#include "transfer/request_profile.h"
#include "transfer/transfer.h"
#include "vocabulary/app_directory.h"
#include "vocabulary/path_join.h"
#include "run/run_context.h"
#include "vocabulary/version_order.h"

namespace tuvelu::release {
namespace {

// The most of the package's ver.info that is kept: its first line is all
// that counts, and a longer file is no version file.
constexpr std::size_t kVersionFileLimit = 64 * 1024;

// An answer that may refuse the query's form rather than the object: not a
// success, a missing object or a rate limit.
bool MayBeQueryRefusal(std::int32_t status) {
  // So 400, 403 and 500 earn a try in the other query form, while 404, 410, 429 and 503 do not,
  // nor does a status below 400.
  return status >= 400 && status != 404 && status != 410 && !IsRateLimit(status);
}

// The query of a URL, for a report.
std::string QueryOf(const std::string& url) {
  const std::size_t at = url.find('?');
  // Keeps the question mark, as in ?avoidTheCaches=3600,5; a URL without a query is given back
  // whole.
  return at == std::string::npos ? url : url.substr(at);
}

// One run of the check: the state below is filled step by step and not reset, so an object serves
// for a single Run.
class Checker {
 public:
  // The arguments are kept by reference, the callback included, so they must outlive the object.
  // The HTTP service is wrapped, so that requests made through http_ are recorded.
  Checker(ToolServices& services, const CheckRequest& request, ProgressLine& progress,
          const std::function<void(const CheckReport&)>& report)
      : services_(services), request_(request), progress_(progress), report_(report),
        http_(services.http) {}

  CheckOutcome Run();

 private:
  void Passed(const std::string& name, std::string detail, std::vector<std::string> warnings = {}) {
    Add({name, CheckState::kPassed, std::move(detail), {}, std::move(warnings)});
  }
  void Failed(const std::string& name, std::string detail, std::string fix,
              std::vector<std::string> warnings = {}) {
    Add({name, CheckState::kFailed, std::move(detail), std::move(fix), std::move(warnings)});
  }
  void Skipped(const std::string& name, const std::string& needs) {
    Add({name, CheckState::kSkipped, "not checked: needs " + needs, {}, {}});
  }
  void Add(CheckReport report) {
    // Reported before it is stored, so the user sees a result while later steps still run.
    report_(report);
    reports_.push_back(std::move(report));
  }
  bool PassedCheck(std::string_view name) const {
    // False for a failed or skipped check and also for one not reported yet, so a check must run
    // after those it depends on.
    return std::any_of(reports_.begin(), reports_.end(), [&](const CheckReport& r) {
      return r.name == name && r.state == CheckState::kPassed;
    });
  }

  // One download as the clients of one locale make it: their decimal
  // separator in the query.
  struct Download {
    // Stays false when DownloadPackage threw; error then holds the message.
    bool downloaded = false;
    std::string error;
    // The requests of this download alone, probes and pieces, in the order in which they ended.
    std::vector<Exchange> exchanges;
  };
  // A query form that the server refused for an object and served in the
  // other locale's form.
  struct QueryRefusal {
    std::string refused_url;
    std::int32_t status = 0;
    std::string served_url;
  };

  bool CheckVersionFile(RunContext& run);
  void CheckVersionText(const std::optional<std::string>& content_encoding);
  Download DownloadAs(RunContext& run, const char* separator);
  bool ReportSizeProbe(const Download& download, std::size_t first_piece);
  void ReportPieces(const Download& download, std::size_t first_piece);
  void CheckHighest();
  bool PackageLooksEncoded() const {
    // Serves to word a failure already found, so a file that cannot be opened or is shorter than
    // two bytes simply counts as not encoded.
    try {
      std::unique_ptr<ReadableFile> file = services_.files.OpenRead(package_path_);
      std::uint8_t head[2] = {};
      return file->ReadAt(0, head) == 2 &&
             LooksEncoded(std::string_view(reinterpret_cast<const char*>(head), 2));
    } catch (const std::exception&) {
      return false;
    }
  }
  void CheckCacheBusting();
  void CheckDownload(RunContext& run);
  void CheckPackage(RunContext& run);
  bool ReadPackage(RunContext& run, ReadableFile& file, std::optional<ZipReader>& zip,
                   const ZipEntry*& version_entry);
  void CheckMainProgramEntry(const std::vector<ZipEntry>& entries);
  void CheckPackageVersion(RunContext& run, ZipReader& zip, const ZipEntry* version_entry, bool readable);
  void CheckSignature();
  void CheckDifferential(RunContext& run);
  bool ServesTail(std::vector<std::string>& warnings);
  void CheckRelease(RunContext& run);
  void CheckInstalled();
  std::vector<Exchange> ExchangesSince(std::size_t start) const {
    // Returns copies: the recorded vector grows with later requests, which could move its elements
    // and leave references dangling.
    return {http_.exchanges().begin() + static_cast<std::ptrdiff_t>(start), http_.exchanges().end()};
  }

  ToolServices& services_;
  const CheckRequest& request_;
  ProgressLine& progress_;
  const std::function<void(const CheckReport&)>& report_;
  RecordingHttpClient http_;
  // In the order of reporting; besides being the result, it is what PassedCheck searches.
  std::vector<CheckReport> reports_;

  // Points to a local of Run, which sets it before the first step; it is used to switch the
  // decimal separator between requests.
  ToolSystem* system_ = nullptr;
  // The served body as FetchRemoteVersion gave it; empty means no version was obtained.
  std::string remote_version_;
  // The URLs of the version fetch that counted and of the download: one
  // carries a decimal comma, the other a point.
  std::string version_url_;
  std::string package_url_;
  // Set when the comma form was refused and the point form worked; package_query_refused_ is the
  // reverse.
  std::optional<QueryRefusal> version_query_refused_;
  std::optional<QueryRefusal> package_query_refused_;
  // Explains a failure and does not cause one: it adds the hint about the second upload to the
  // verdict.
  bool between_uploads_ = false;
  std::int32_t version_status_ = 0;
  // The first Content-Encoding seen on a piece, kept so that CheckPackage can name it if the
  // archive turns out unreadable.
  std::optional<std::string> package_encoding_;
  std::string package_path_;
  // Set together with a passed pieces check; the checks that open package_path_ wait for it.
  bool package_downloaded_ = false;
  // Stays 0 until the size probe gave a usable length; pieces and the tail are measured against
  // it.
  std::int64_t package_size_ = 0;
};

CheckOutcome Checker::Run() {
  // Made first, since the system below takes its path, and locals are destroyed in reverse order:
  // it outlives what works inside it.
  const WorkDirectory work(services_.files, services_.make_work_directory(),
                           services_.system.PathSeparator());
  ToolSystem system(services_.system, work.path());
  system_ = &system;
  QuietUi ui;
  RefusingDialogs dialogs;
  RefusingProcesses processes;
  Platform platform{http_, services_.files, processes, system, dialogs, ui, progress_,
                    services_.crypto};
  RunContext run(platform, request_.server_base);
  // Downloads use the side-by-side function with the requested number of pieces, so the server
  // meets the load such a client would make.
  run.parallel = {request_.parallel_pieces, &DownloadPiecesSideBySide};
  package_path_ = run.app.AppPath(kPackageFileName);

  const bool connected = CheckVersionFile(run);
  if (!connected) {
    // Each check still gets its line, so the totals in the verdict count what was left undone
    // rather than hide it.
    for (const char* name : {kVersionFileCheck, kVersionTextCheck, kSizeProbeCheck, kPiecesCheck,
                             kCacheBustingCheck, kPackageCheck, kMainProgramCheck,
                             kPackageVersionCheck, kPackageSignatureCheck, kDifferentialCheck}) {
      Skipped(name, kConnectionCheck);
    }
    if (request_.release_directory) {
      Skipped(kReleaseVersionCheck, kConnectionCheck);
      Skipped(kReleasePackageCheck, kConnectionCheck);
    }
    for (const std::string& version : request_.installed_versions) {
      Skipped(kInstalledCheckPrefix + Quoted(version), kConnectionCheck);
    }
    if (request_.highest_published) Skipped(kHighestCheck, kConnectionCheck);
    return {std::move(reports_), remote_version_, false};
  }
  // The order matters: the download supplies the file, its size and its URL, cache busting
  // compares both query forms, and the checks after that open the file or ask for results reported
  // earlier.
  CheckDownload(run);
  CheckCacheBusting();
  CheckPackage(run);
  CheckSignature();
  CheckDifferential(run);
  CheckRelease(run);
  CheckInstalled();
  CheckHighest();
  // The package is up and ver.info missing: the first release between its uploads.
  if (package_downloaded_ && !PassedCheck(kVersionFileCheck)) {
    // Keeps a true that CheckPackageVersion may have set. A missing version file with status 404
    // points to unfinished uploads; a 403 or 500 does not.
    between_uploads_ = between_uploads_ || version_status_ == 404;
  }
  return {std::move(reports_), remote_version_, between_uploads_};
}

// The version check, as a client makes it: up to three attempts, with the
// clients' pauses between them. False when no connection could be made at
// all.
bool Checker::CheckVersionFile(RunContext& run) {
  // The position in the record before the first request; what follows it belongs to this check.
  const std::size_t start = http_.exchanges().size();
  // The comma form goes first here and the point form in CheckDownload, so that one run exercises
  // both.
  system_->UseDecimalSeparator(",");
  for (int attempt = 1; attempt <= kAttempts; ++attempt) {
    SleepBeforeAttempt(run, attempt);
    remote_version_ = FetchRemoteVersion(run);
    // The first non-empty version ends the loop. A 200 with an empty body counts as a failed
    // attempt and is tried again.
    if (!remote_version_.empty()) break;
  }
  const std::vector<Exchange> exchanges = ExchangesSince(start);
  // An empty record means that the fetch ended before it sent a request, so the server base itself
  // is to blame.
  if (exchanges.empty()) {
    Failed(kConnectionCheck, "no request could be made to " + request_.server_base,
           "give the server as https://HOST or https://HOST:PORT");
    return false;
  }
  // Searched from the back, because the latest answer shows the state the server ended in: after
  // 503 and no answer, the 503 is found.
  auto answered = std::find_if(exchanges.rbegin(), exchanges.rend(),
                               [](const Exchange& exchange) { return exchange.answered; });
  // Without a single answer the last error explains the failure. One answer, whatever its status,
  // proves that the connection works.
  if (answered == exchanges.rend()) {
    const ConnectionFailure failure = DescribeConnectionFailure(exchanges.back(), request_.server_base);
    Failed(kConnectionCheck,
           failure.what + ", in " + std::to_string(exchanges.size()) + " attempts: " +
               exchanges.back().error,
           failure.fix);
    return false;
  }
  // The exchanges the report is based on: the comma attempts, unless the point form below succeeds
  // and takes their place.
  std::vector<Exchange> counted = exchanges;
  if (remote_version_.empty() && MayBeQueryRefusal(answered->status)) {
    // Clients whose locale writes a point send the query with one: one
    // attempt as they make it tells whether only the comma was refused.
    const std::string refused_url = answered->url;
    const std::int32_t refused_status = answered->status;
    const std::size_t retry = http_.exchanges().size();
    system_->UseDecimalSeparator(".");
    remote_version_ = FetchRemoteVersion(run);
    const std::vector<Exchange> with_point = ExchangesSince(retry);
    // Only a success replaces the first result. If both forms fail, the report keeps the status of
    // the comma form and no query refusal is noted.
    if (!remote_version_.empty() && !with_point.empty()) {
      version_query_refused_ = QueryRefusal{refused_url, refused_status, with_point.back().url};
      counted = with_point;
    }
  }
  // Searched again because counted is another vector than the one the iterator pointed into. It
  // holds an answer in both cases: either the copy of a list that had one, or the fetch that gave
  // a version.
  answered = std::find_if(counted.rbegin(), counted.rend(),
                          [](const Exchange& exchange) { return exchange.answered; });
  // The connection is reported as passed even where the status is bad, since the status belongs to
  // the next check. With --ca it passes with a warning, and Verdict later withholds the ready
  // result.
  if (request_.ca_file.empty()) {
    Passed(kConnectionCheck, "TLS 1.2 with a verified certificate, " + request_.server_base);
  } else {
    Passed(kConnectionCheck,
           "TLS 1.2 with a certificate verified against " + request_.ca_file + ", " +
               request_.server_base,
           {"the certificate was verified against " + request_.ca_file + ", not the system's "
            "store; clients trust only their system's store, so check the production server "
            "without --ca"});
  }

  // The attempt that counted: the one that got the version, or the last answered.
  const Exchange& fetch = *answered;
  version_url_ = fetch.url;
  version_status_ = fetch.status;
  // A version in hand means that the last attempt succeeded, so the earlier ones become warnings;
  // otherwise the list stays empty and the failure below speaks for them.
  std::vector<std::string> warnings = AttemptNotes(counted, !remote_version_.empty());
  if (HasEncoding(fetch.content_encoding)) {
    warnings.push_back("ver.info came with Content-Encoding: " + *fetch.content_encoding +
                       "; clients ask for no encoding and take the bytes as they come, so only "
                       "the bytes count (version text)");
  }
  const std::string where = std::string(kVersionObjectPath);
  // Status first, then size, then emptiness: an oversized or empty body means something only under
  // a 200.
  if (fetch.status != 200) {
    const bool limited = IsRateLimit(fetch.status);
    Failed(kVersionFileCheck,
           std::string(limited ? "rate limited: " : "") + "GET " + where +
               " was answered with status " + std::to_string(fetch.status) + " instead of 200 in " +
               std::to_string(exchanges.size()) + " attempts; clients try three times, 5 s and " +
               "10 s apart, then show the connection warning and install nothing",
           StatusFix(fetch.status, where), warnings);
  } else if (fetch.body_over_limit) {
    Failed(kVersionFileCheck, "GET " + where + " answered 200 with more than " +
                                  std::to_string(kLargestVersionFile) +
                                  " bytes, which clients take for no answer",
           "upload ver.info holding the version alone", warnings);
  } else if (remote_version_.empty()) {
    Failed(kVersionFileCheck, "GET " + where + " answered 200 with an empty body, which clients "
                                  "take for no answer",
           "upload ver.info holding the version", warnings);
  } else {
    Passed(kVersionFileCheck, "GET " + where + ": 200, " + Quoted(remote_version_), warnings);
  }

  // Runs after the version file's result is stored, because it looks that result up.
  CheckVersionText(fetch.content_encoding);
  return true;
}

// The served body as clients read it: the version alone.
void Checker::CheckVersionText(const std::optional<std::string>& content_encoding) {
  if (!PassedCheck(kVersionFileCheck)) {
    Skipped(kVersionTextCheck, kVersionFileCheck);
  } else if (const std::string problem = VersionProblem(remote_version_); !problem.empty()) {
    // Both signs are needed before encoding is blamed: the header says so and the body starts with
    // the gzip bytes. A header over plain text leads to the general message.
    if (HasEncoding(content_encoding) && LooksEncoded(remote_version_)) {
      Failed(kVersionTextCheck,
             "the body is " + *content_encoding + "-encoded bytes, not the version: "
             "clients ask for no encoding, take the encoded bytes as the version and compare "
             "them with their own",
             "store ver.info as plain bytes, without a Content-Encoding in the object's metadata");
    } else {
      Failed(kVersionTextCheck,
             "the served version " + Quoted(remote_version_) + " cannot work: " + problem +
                 "; clients compare the whole body, byte for byte, with the first line of their "
                 "own ver.info (package version tells what they do then)",
             "upload ver.info holding the version alone, no line break after it "
             "(tuvelu-release pack writes it so)");
    }
  } else {
    Passed(kVersionTextCheck, Quoted(remote_version_) + " is one line of text with nothing around it");
  }
}

// Clients send the cache-busting value in their own locale's way. The version
// fetch went with a decimal comma, the download with a point: one request
// each, as a client makes them. A form the server refused was tried in the
// other form, so that the report names the clients that fail.
void Checker::CheckCacheBusting() {
  std::vector<std::string> refused;
  // Builds one sentence per object; the clients' word is the mark whose form was refused, and the
  // object decides what those clients miss.
  const auto refusal = [&](const QueryRefusal& query, const char* object, const char* clients) {
    refused.push_back(std::string("the ") + object + " was refused with " + QueryOf(query.refused_url) +
                      " (status " + std::to_string(query.status) + ") and served with " +
                      QueryOf(query.served_url) + ": clients whose locale writes a decimal " +
                      clients + " are never " +
                      (std::string(object) == "version file" ? "offered an update" : "able to download it"));
  };
  if (version_query_refused_) refusal(*version_query_refused_, "version file", "comma");
  if (package_query_refused_) refusal(*package_query_refused_, "package", "point");
  // Tested before the passed checks, because both objects were served in their other form and so
  // pass, while some clients would still fail.
  if (!refused.empty()) {
    std::string detail;
    for (const std::string& text : refused) detail += (detail.empty() ? "" : "; ") + text;
    Failed(kCacheBustingCheck, detail,
           "serve every object whatever ?avoidTheCaches= holds: clients send the seconds since "
           "midnight as their locale writes them, with a raw comma (?avoidTheCaches=3600,5) or "
           "a point (?avoidTheCaches=3600.5), never percent-encoded");
    return;
  }
  // Needs both objects. The one that is missing is named as the reason, the version file first.
  if (!PassedCheck(kVersionFileCheck) || !PassedCheck(kSizeProbeCheck)) {
    // A query the server refused in both forms shows as the version file's
    // or the probe's status; with one of them missing there is nothing to
    // compare.
    Skipped(kCacheBustingCheck, PassedCheck(kVersionFileCheck) ? kSizeProbeCheck : kVersionFileCheck);
    return;
  }
  Passed(kCacheBustingCheck, QueryOf(version_url_) + " (the version file, as clients whose locale "
                             "writes a decimal comma send it) and " + QueryOf(package_url_) +
                             " (the package, as those with a point send it) were both served");
}

Checker::Download Checker::DownloadAs(RunContext& run, const char* separator) {
  Download download;
  const std::size_t start = http_.exchanges().size();
  system_->UseDecimalSeparator(separator);
  // A failure is kept as text rather than passed on, so that the exchanges up to it can still be
  // read for the reason.
  try {
    download.downloaded = DownloadPackage(run);
  } catch (const std::exception& error) {
    download.error = error.what();
  }
  // Done after success and failure alike, so that the progress line is closed before a report is
  // printed.
  progress_.Finish();
  download.exchanges = ExchangesSince(start);
  return download;
}

void Checker::CheckDownload(RunContext& run) {
  Download download = DownloadAs(run, ".");
  // A probe refused in the point's form may be a refused query: clients
  // whose locale writes a comma download in that form instead.
  const auto last_probe = [](const Download& d) {
    // Ends up at the last HEAD, the attempt that decided, or null when none was sent. It points
    // into the download, which must stay unchanged while it is used.
    const Exchange* probe = nullptr;
    for (const Exchange& exchange : d.exchanges) {
      if (exchange.method == "HEAD") probe = &exchange;
    }
    return probe;
  };
  if (const Exchange* probe = last_probe(download);
      !download.downloaded && probe != nullptr && probe->answered && MayBeQueryRefusal(probe->status)) {
    std::string comma_url = probe->url;
    // In ...update.zip?avoidTheCaches=3600.5 the last dot is in the value and becomes a comma.
    // With the value 3600 it is the dot of update.zip, before the query, and stays. Without that
    // query, find gives npos, no dot lies beyond it, and nothing changes.
    const std::size_t dot = comma_url.rfind('.');
    if (dot != std::string::npos && dot > comma_url.find("?avoidTheCaches=")) comma_url[dot] = ',';
    // Probes the comma form first, so that the whole download is repeated only when that form
    // yields a size.
    if (ProbePackageSize(run, comma_url) > 0) {
      // Copied before download is assigned anew, which destroys the exchange that probe points to.
      const std::string refused_url = probe->url;
      const std::int32_t refused_status = probe->status;
      download = DownloadAs(run, ",");
      if (!download.exchanges.empty()) {
        package_query_refused_ = QueryRefusal{refused_url, refused_status, download.exchanges.front().url};
      }
    }
  }
  // Taken from the download that counts, so it has the query form the server accepted where the
  // second try was needed; ServesTail sends its request to this URL.
  if (!download.exchanges.empty()) package_url_ = download.exchanges.front().url;
  std::size_t first_piece = 0;
  // The leading HEAD requests are the probes and the rest are pieces: HEAD, HEAD, GET, GET gives
  // first_piece = 2.
  while (first_piece < download.exchanges.size() && download.exchanges[first_piece].method == "HEAD") {
    ++first_piece;
  }
  // Without a size no piece can be judged, so the pieces are skipped rather than reported as
  // wrong.
  if (!ReportSizeProbe(download, first_piece)) {
    Skipped(kPiecesCheck, kSizeProbeCheck);
    return;
  }
  ReportPieces(download, first_piece);
}

// The size probe: the HEAD requests before the first piece. The last one is
// the one that counted.
bool Checker::ReportSizeProbe(const Download& download, std::size_t first_piece) {
  const std::vector<Exchange> probes(download.exchanges.begin(),
                                     download.exchanges.begin() + static_cast<std::ptrdiff_t>(first_piece));
  std::string probe_problem;
  std::vector<std::string> warnings;
  std::int32_t status = 0;
  if (!probes.empty()) {
    const Exchange& probe = probes.back();
    // Zero stands for no answer and selects the advice further down.
    status = probe.answered ? probe.status : 0;
    // The same conditions as in the chain below, tested early because AttemptNotes must know
    // whether the last attempt succeeded.
    const bool got_size = probe.answered && probe.status == 206 && probe.content_length &&
                          ParsePackageSize(*probe.content_length).value_or(0) > 0;
    warnings = AttemptNotes(probes, got_size);
    if (!probe.answered) {
      probe_problem = "no attempt of the size probe was answered: " + probe.error;
    } else if (IsRateLimit(probe.status)) {
      probe_problem = "rate limited: HEAD with Range: bytes=0- was answered with status " +
                      std::to_string(probe.status) + " in every attempt";
    } else if (probe.status != 206) {
      probe_problem = "HEAD with Range: bytes=0- was answered with status " +
                      std::to_string(probe.status) + " instead of 206";
    } else if (!probe.content_length) {
      probe_problem = "HEAD with Range: bytes=0- was answered 206 without a Content-Length";
    } else if (const auto size = ParsePackageSize(*probe.content_length); !size) {
      probe_problem = "the Content-Length " + Quoted(*probe.content_length) +
                      " is not a number under 2147483648";
    } else if (*size == 0) {
      probe_problem = "the package is empty (Content-Length: 0)";
    } else {
      package_size_ = *size;
    }
  }
  if (probe_problem.empty() && package_size_ > 0) {
    Passed(kSizeProbeCheck, "206, " + std::to_string(package_size_) + " bytes", warnings);
    return true;
  }
  // Reached without a problem text when no HEAD was recorded, so that the failed check still has a
  // reason.
  if (probe_problem.empty()) probe_problem = "no attempt of the size probe was answered";
  const std::string path = std::string(kPackageObjectPath);
  std::string fix;
  // A success status without a usable size, or no answer, calls for a server that handles ranged
  // HEAD requests; other statuses have advice of their own in StatusFix.
  if (status == 200 || status == 206 || status == 0) {
    fix = "serve update.zip from a server that answers a HEAD request with Range: bytes=0- "
          "with 206 and the package's full Content-Length (nginx, Apache, Caddy, h2o and "
          "S3-compatible stores do; some CDNs and lighttpd 1.4 answer 200)";
  } else {
    fix = StatusFix(status, path);
  }
  Failed(kSizeProbeCheck, probe_problem + "; clients try three times, 5 s and 10 s apart, then "
                                          "end their update with a download failure",
         fix, warnings);
  return false;
}

void Checker::ReportPieces(const Download& download, std::size_t first_piece) {
  const std::vector<Exchange>& exchanges = download.exchanges;
  std::string piece_problem;
  std::vector<std::string> piece_warnings;
  std::int32_t failed_status = 0;
  // Counts accepted pieces, failed attempts, and those of the latter that met a limit. Four
  // exchanges of which one is a 503 give pieces = 3, retried = 1, limited = 1.
  int pieces = 0, retried = 0, limited = 0;
  bool sent_more = false;
  for (std::size_t i = first_piece; i < exchanges.size(); ++i) {
    const Exchange& piece = exchanges[i];
    // Warned about once, at the first labelled piece; the test on package_encoding_ keeps hundreds
    // of pieces from repeating it.
    if (piece.answered && HasEncoding(piece.content_encoding) && !package_encoding_) {
      package_encoding_ = *piece.content_encoding;
      piece_warnings.push_back("the pieces came with Content-Encoding: " + *package_encoding_ +
                               "; clients ask for no encoding and keep the bytes as they come, "
                               "so only the bytes count (package archive)");
    }
    // Fresh for each exchange, as PieceProblem writes it only for an accepted piece.
    bool longer = false;
    const std::string problem = PieceProblem(piece, package_size_, longer);
    if (problem.empty()) {
      ++pieces;
      if (longer && !sent_more) {
        sent_more = true;
        piece_warnings.push_back("the server sends more than the bytes asked for (" +
                                 *piece.content_range + " for " + piece.range +
                                 "); clients keep only those, but every piece costs more");
      }
      continue;
    }
    // A failed attempt that a later one made good is what clients ride out
    // too; the last failure is the one that stopped the download.
    ++retried;
    if (piece.answered && IsRateLimit(piece.status)) ++limited;
    failed_status = piece.answered ? piece.status : 0;
    // Overwritten by each failure in turn, so text and status after the loop describe the same,
    // last one.
    piece_problem = problem;
  }
  // The updater's result decides, not the counts: with the download complete, failed attempts are
  // a warning.
  if (download.downloaded) {
    if (retried > 0) {
      piece_warnings.push_back(std::string(limited > 0 ? "rate limited: " : "") +
                               std::to_string(retried) + " attempt" + (retried == 1 ? "" : "s") +
                               " at a piece failed (the last: " + piece_problem +
                               "); clients retry 5 s and 10 s later, as this check did");
    }
    package_downloaded_ = true;
    Passed(kPiecesCheck, std::to_string(pieces) + (pieces == 1 ? " piece" : " pieces") +
                             ", each 206 with the right Content-Range" +
                             (request_.parallel_pieces > 1
                                  ? ", up to " + std::to_string(request_.parallel_pieces) + " at once"
                                  : std::string()),
           piece_warnings);
    return;
  }
  // No piece failed and yet the download did not finish, so the exception's message is the best
  // reason there is.
  if (piece_problem.empty()) {
    piece_problem = download.error.empty() ? "the download did not complete"
                                           : "the download stopped: " + download.error;
  } else {
    piece_problem = std::string(limited > 0 ? "rate limited: " : "") + piece_problem +
                    ", in the last of three attempts; every client would end its update with "
                    "a download failure";
  }
  Failed(kPiecesCheck, piece_problem,
         failed_status >= 400 || limited > 0
             ? StatusFix(failed_status, kPackageObjectPath)
             : "serve ranged GET requests with 206 and Content-Range: bytes FIRST-LAST/SIZE "
               "for the bytes asked for, from an object stored byte for byte",
         piece_warnings);
}

void Checker::CheckPackage(RunContext& run) {
  if (!package_downloaded_) {
    for (const char* name : {kPackageCheck, kMainProgramCheck, kPackageVersionCheck}) {
      Skipped(name, kPiecesCheck);
    }
    return;
  }
  // Declared before zip, which reads from it, so that it is destroyed after it.
  std::unique_ptr<ReadableFile> file = services_.files.OpenRead(package_path_);
  std::optional<ZipReader> zip;
  const ZipEntry* version_entry = nullptr;
  const bool readable = ReadPackage(run, *file, zip, version_entry);
  // Empty when the archive could not be opened: a constructor that throws leaves the optional
  // without a value. When just an entry failed, the list is there and the two checks below still
  // run on it.
  if (!zip) {
    Skipped(kMainProgramCheck, kPackageCheck);
    Skipped(kPackageVersionCheck, kPackageCheck);
    return;
  }
  CheckMainProgramEntry(zip->entries());
  CheckPackageVersion(run, *zip, version_entry, readable);
}

// Reads the package as the installer does, every entry extracted and
// checked, and reports it. False when an entry (or the archive) fails.
bool Checker::ReadPackage(RunContext& run, ReadableFile& file, std::optional<ZipReader>& zip,
                          const ZipEntry*& version_entry) {
  std::vector<std::string> legacy_names;
  std::string problem;
  try {
    // The installer reads names stored without the UTF-8 flag in the
    // system's code page, which differs from one client to the next.
    zip.emplace(file, [&](std::string_view bytes) {
      std::string name = run.platform.system.DecodeOemText(bytes);
      // Names in plain ASCII read the same in the usual code pages, so only a byte of 0x80 or more
      // makes a name doubtful. The cast is needed where char is signed.
      if (std::any_of(bytes.begin(), bytes.end(), [](char c) { return static_cast<unsigned char>(c) >= 0x80; })) {
        legacy_names.push_back(name);
      }
      return name;
    });
    // Names are checked before the first extraction; a ZipError from either step ends the reading
    // with the first problem found.
    CheckEntryNames(zip->entries());
    for (const ZipEntry& entry : zip->entries()) {
      // The bytes are thrown away, since extraction serves here to make the reader check the
      // entry.
      DiscardingFile discard;
      zip->Extract(entry, discard);
    }
    // Set last: after a failed extraction the pointer is still null, and CheckPackageVersion tells
    // that case from a missing ver.info by the returned flag.
    version_entry = FindVersionEntry(*zip);
  } catch (const ZipError& error) {
    problem = error.what();
  }
  if (!problem.empty()) {
    std::string detail = "clients refuse the package at every start (the files failure) and "
                         "install nothing: " + problem;
    // Encoding is blamed when a piece was labelled so and the stored file starts like gzip;
    // otherwise the reader's own message stands.
    if (package_encoding_ && PackageLooksEncoded()) {
      detail = "the served bytes are " + *package_encoding_ + "-encoded, not the release's ZIP "
               "archive: clients ask for no encoding, keep the bytes as they come, and refuse "
               "them at every start (the files failure), installing nothing";
    }
    Failed(kPackageCheck, detail,
           "make the package with tuvelu-release pack and upload it byte for byte (no "
           "transfer framing, no content encoding)");
    return false;
  }
  // A failed check that still returns true: the entries could be read, so the later version check
  // can be trusted to tell whether ver.info is there.
  if (!legacy_names.empty()) {
    Failed(kPackageCheck,
           "the entry name \"" + legacy_names.front() +
               "\" is stored without the UTF-8 flag: each client reads it in its own code page "
               "and may install the file under another name",
           "make the package with tuvelu-release pack, which marks every such name as UTF-8");
    return true;
  }
  std::vector<std::string> warnings;
  for (const ZipEntry& entry : zip->entries()) {
    if (std::string warning = ShortNameWarning(entry.name); !warning.empty()) warnings.push_back(warning);
  }
  Passed(kPackageCheck, std::to_string(zip->entries().size()) + " entries pass every check the installer makes",
         std::move(warnings));
  return true;
}

void Checker::CheckMainProgramEntry(const std::vector<ZipEntry>& entries) {
  // A folder with the program's name does not count, as it could not be started.
  if (std::any_of(entries.begin(), entries.end(), [](const ZipEntry& entry) {
        return !entry.is_directory && SameFileName(entry.name, kMainProgramName);
      })) {
    Passed(kMainProgramCheck, std::string("the package carries ") + kMainProgramName);
    return;
  }
  Failed(kMainProgramCheck,
         std::string("the package carries no ") + kMainProgramName +
             ": after installing it, clients have no main program to start, and install the "
             "package again at every start",
         std::string("put ") + kMainProgramName + " into the release's folder and pack again");
}

// Whether the package's ver.info installs the version the server offers.
void Checker::CheckPackageVersion(RunContext& run, ZipReader& zip, const ZipEntry* version_entry,
                                  bool readable) {
  // Without an offered version there is nothing to compare the package with.
  if (!PassedCheck(kVersionFileCheck)) {
    Skipped(kPackageVersionCheck, kVersionFileCheck);
    return;
  }
  const std::string fix = "pack the release with the published version (tuvelu-release pack "
                          "--version), so that the package's ver.info starts with it";
  if (version_entry == nullptr) {
    // A version file that failed its extraction has already been reported.
    if (readable) {
      Failed(kPackageVersionCheck,
             "the package carries no ver.info: clients keep their old version and install the "
             "package again at every start",
             fix);
    } else {
      Skipped(kPackageVersionCheck, kPackageCheck);
    }
    return;
  }
  // Handled before the text is read, since an empty file has no first line to compare and harms
  // clients in a way of its own.
  if (version_entry->uncompressed_size == 0) {
    Failed(kPackageVersionCheck,
           "the package's ver.info is empty: once it is installed, every start of a client "
           "fails to read the installed version",
           fix);
    return;
  }
  // This text is for the report; whether the versions match is decided by PackageInstallsVersion
  // below.
  const std::string installed =
      ReadPackageVersion(zip, *version_entry, run.platform.system, kVersionFileLimit).text;
  if (PackageInstallsVersion(zip, *version_entry, run.platform.system, remote_version_)) {
    Passed(kPackageVersionCheck, "the package's ver.info starts with " + Quoted(installed));
    return;
  }
  // With 1.3 in the package and 1.2 offered, the package is ahead and the uploads are taken as
  // half done. It still fails, so that the release is not called ready.
  if (SortsAfter(installed, remote_version_)) {
    // The new package is up and the version file still offers the old
    // version: the expected state between the two uploads.
    between_uploads_ = true;
    Failed(kPackageVersionCheck,
           "the package (" + Quoted(installed) + ") is up and ver.info still offers " +
               Quoted(remote_version_) + ": the state between the two uploads, where clients stay "
               "as they are; upload ver.info to publish " + Quoted(installed),
           "upload ver.info holding " + Quoted(installed) + " now, if the package is the one meant");
    return;
  }
  std::string what = "the package's ver.info starts with " + Quoted(installed) +
                     ", but the server offers " + Quoted(remote_version_) + ": ";
  // With 1.1 in the package and 1.2 offered, installing does not catch up with the offer and so
  // repeats. The other branch is reached when neither version sorts after the other though they do
  // not match.
  if (SortsAfter(remote_version_, installed)) {
    what += "clients built without a key install the package, are then still offered " +
            Quoted(remote_version_) + " and install it again at every start";
  } else {
    what += "clients built without a key whose version sorts before " + Quoted(remote_version_) +
            " install the package once and stay at " + Quoted(installed) +
            "; those at " + Quoted(remote_version_) + " or after are not offered it";
  }
  what += "; clients built with a key refuse it at every start (the files failure), since its "
          "version is not the offered one";
  Failed(kPackageVersionCheck, what, fix);
}

// Whether the package carries a signature is always reported. With the
// publisher's public key it is verified as clients built with that key
// verify it; without, clients built with a key are not vouched for, and an
// unsigned package is flagged: they all refuse it.
void Checker::CheckSignature() {
  if (!PassedCheck(kPiecesCheck)) {
    Skipped(kPackageSignatureCheck, kPiecesCheck);
    return;
  }
  std::unique_ptr<ReadableFile> file = services_.files.OpenRead(package_path_);
  // Without a key both outcomes pass, because clients built without one are not held up by a
  // signature; the text or the warning tells what was not verified.
  if (!request_.public_key) {
    try {
      ReadPackageSignature(*file);
      Passed(kPackageSignatureCheck,
             "the package carries a signature, not verified: give --key PUB, the public key "
             "clients are built with, to verify it as they do");
    } catch (const SignatureError&) {
      Passed(kPackageSignatureCheck, "the package carries no signature",
             {"clients built with a publisher's key refuse an unsigned package at every start "
              "(the files failure) and install nothing; if yours carry a key, pack with --sign "
              "and check with --key"});
    }
    return;
  }
  try {
    // The signature itself is verified first, so that the digests compared below come from a
    // directory it vouches for. Another version needs no second step here.
    if (VerifyPackageSignature(*file, services_.crypto, *request_.public_key) == SignatureVersion::kDirectory) {
      // Version 2 vouches for the entries through their digests: clients
      // check each as they stage it.
      try {
        ZipReader zip(*file);
        for (const ZipEntry& entry : zip.entries()) ExtractVerified(zip, entry, nullptr, services_.crypto);
      } catch (const ZipError& error) {
        // Turned into a SignatureError so that the outer handler reports it as a failed signature
        // check, with the same advice as a bad signature.
        throw SignatureError(std::string(error.what()) + ", under a signature of version 2");
      }
    }
    Passed(kPackageSignatureCheck,
           "the package is signed with the private key of " + request_.public_key_file);
  } catch (const SignatureError& error) {
    std::string reason = error.what();
    // Removes the eleven characters of the prefix, which would repeat the name of the check.
    if (reason.starts_with("signature: ")) reason.erase(0, 11);
    Failed(kPackageSignatureCheck,
           reason + ": clients built with " + request_.public_key_file +
               " refuse the package at every start (the files failure) and install nothing",
           "pack the release with --sign KEY, KEY being the private key of " +
               request_.public_key_file);
  }
}

// What clients built for differential updates make of the package: they
// fetch its tail first, plan from the entries' digests and, built with a key,
// need signature version 2. Where any of these is missing they download the
// whole package, as every other client does: a warning, never a failure.
void Checker::CheckDifferential(RunContext& run) {
  if (!package_downloaded_) {
    Skipped(kDifferentialCheck, kPiecesCheck);
    return;
  }
  // Appended to several warnings, so that each names its consequence for clients.
  const std::string whole = ": differential clients download the whole package";
  std::vector<std::string> found;
  std::vector<std::string> warnings;
  std::unique_ptr<ReadableFile> file = services_.files.OpenRead(package_path_);
  std::optional<ZipReader> zip;
  try {
    // Opened anew, because the reader used by CheckPackage is gone. A package it cannot open has
    // been reported there, so this check is skipped.
    zip.emplace(*file, [&run](std::string_view bytes) { return run.platform.system.DecodeOemText(bytes); });
  } catch (const ZipError&) {
    Skipped(kDifferentialCheck, kPackageCheck);
    return;
  }
  const std::size_t entries = zip->entries().size();
  const std::size_t with_digest = static_cast<std::size_t>(std::count_if(
      zip->entries().begin(), zip->entries().end(), [](const ZipEntry& entry) { return entry.sha256.has_value(); }));
  // A single entry without a digest rules the differential way out, and so does a digest that does
  // not match its data; the flag ends up true when both tests went well.
  bool digests_usable = with_digest == entries;
  if (digests_usable) {
    found.push_back("every entry carries its SHA-256");
    try {
      // Extracts every entry against its digest and stops at the first mismatch, which becomes a
      // warning here; the signature check may fail for the same cause.
      for (const ZipEntry& entry : zip->entries()) ExtractVerified(*zip, entry, nullptr, services_.crypto);
    } catch (const ZipError& error) {
      digests_usable = false;
      warnings.push_back(std::string(error.what()) + whole + ", and those built with a key refuse it (the files failure)");
    }
  } else {
    // With 10 entries of which 8 carry a digest, this reads 2 of 10.
    found.push_back(std::to_string(entries - with_digest) + " of " + std::to_string(entries) +
                    " entries carry no SHA-256");
    warnings.push_back("entries without their SHA-256" + whole + " (tuvelu-release pack records every entry's)");
  }

  std::optional<SignatureVersion> signature;
  try {
    signature = ReadPackageSignature(*file).version;
  } catch (const SignatureError&) {
  }
  found.push_back(!signature ? "no signature"
                             : signature == SignatureVersion::kDirectory ? "signature version 2"
                                                                         : "signature version 1");
  if (signature == SignatureVersion::kWholeArchive) {
    warnings.push_back("signature version 1 signs the whole package: differential clients built with "
                       "a key download the whole package (tuvelu-release pack --sign writes version 2)");
  }

  const bool tail_served = ServesTail(warnings);
  // The limit is one past the last byte while an HTTP range includes its last byte, hence the - 1:
  // start 1000 and limit 1500 give bytes=1000-1499.
  const ByteSpan tail = PackageTail(static_cast<std::uint64_t>(package_size_));
  if (tail_served) {
    found.push_back("the tail (Range: bytes=" + std::to_string(tail.start) + "-" + std::to_string(tail.limit - 1) +
                    ") was answered 206 with the right Content-Range");
  }

  if (request_.installed_directory) {
    const std::string& directory = *request_.installed_directory;
    const std::string size = std::to_string(package_size_);
    // Measuring a saving makes sense when both the digests and the tail can be used; otherwise the
    // whole package is what such a client fetches.
    if (digests_usable && tail_served) {
      const AppDirectory installed(services_.files, directory, run.platform.system.PathSeparator());
      found.push_back(DescribeDifferentialFetch(directory, MeasureDifferentialFetch(*zip, installed, services_.crypto)));
    } else {
      found.push_back("a differential client with " + directory + " installed fetches the whole package, " +
                      size + " bytes");
    }
  }
  std::string detail;
  for (const std::string& part : found) detail += (detail.empty() ? "" : "; ") + part;
  // Passes whatever was found, with the obstacles as warnings.
  Passed(kDifferentialCheck, detail, warnings);
}

// The tail a differential client asks for first, in one attempt.
bool Checker::ServesTail(std::vector<std::string>& warnings) {
  const auto size = static_cast<std::uint64_t>(package_size_);
  const ByteSpan tail = PackageTail(size);
  const std::string range = "bytes=" + std::to_string(tail.start) + "-" + std::to_string(tail.limit - 1);
  // Rewrites the request's form into the answer's: bytes=1000-1499 with a size of 1500 becomes
  // bytes 1000-1499/1500.
  const std::string expected = range.substr(0, 5) + " " + range.substr(6) + "/" + std::to_string(size);
  const std::string whole = ": differential clients download the whole package";
  HttpResponse response;
  try {
    // The last argument limits the body to the tail's length. The request is recorded too, but the
    // download's exchanges were copied earlier and do not change.
    response = SendUpdateRequest(http_, "GET", package_url_, range, static_cast<std::size_t>(tail.size()));
  } catch (const std::exception& error) {
    warnings.push_back("GET with Range: " + range + " failed: " + error.what() + whole);
    return false;
  }
  // Judged as the updater judges it.
  if (!IsWholeRangeFrom(response.status, response.body.size(), response.content_range,
                        static_cast<std::int64_t>(tail.start), static_cast<std::int64_t>(tail.limit - 1),
                        static_cast<std::int64_t>(size))) {
    warnings.push_back("GET with Range: " + range + " was answered with status " + std::to_string(response.status) +
                       (response.content_range ? " and Content-Range: " + *response.content_range
                                               : std::string(" without a Content-Range")) +
                       ", not 206 with Content-Range: " + expected + whole);
    return false;
  }
  std::unique_ptr<ReadableFile> file = services_.files.OpenRead(package_path_);
  // Right headers do not prove right bytes, so the answer is compared with the same stretch of the
  // downloaded file. A short read counts as a difference.
  std::vector<std::uint8_t> local(response.body.size());
  if (file->ReadAt(tail.start, local) != local.size() || local != response.body) {
    warnings.push_back("the tail served for Range: " + range + " is not the package's tail" + whole);
    return false;
  }
  return true;
}

void Checker::CheckRelease(RunContext& run) {
  // Without a release folder nothing is reported, not even a skipped check, so the totals do not
  // grow.
  if (!request_.release_directory) return;
  FileSystem& files = services_.files;
  const char separator = run.platform.system.PathSeparator();
  const std::string local_version = JoinPath(*request_.release_directory, kVersionFileName, separator);
  const std::string local_package = JoinPath(*request_.release_directory, kPackageFileName, separator);

  if (!PassedCheck(kVersionFileCheck)) {
    Skipped(kReleaseVersionCheck, kVersionFileCheck);
  } else {
    try {
      std::unique_ptr<ReadableFile> local = files.OpenRead(local_version);
      // A view of remote_version_ rather than a copy, which lets the served text be compared as a
      // file; the string must not change while it is in use.
      const std::span served(reinterpret_cast<const std::uint8_t*>(remote_version_.data()),
                             remote_version_.size());
      SpanFile served_file(served);
      // Compares the whole contents and not just the first line, so a line break added on the way
      // counts as a difference.
      if (const auto difference = FirstDifference(served_file, *local)) {
        Failed(kReleaseVersionCheck, "the served ver.info is not " + local_version + ": " + *difference,
               "upload " + local_version + " as it is");
      } else {
        Passed(kReleaseVersionCheck, "the served ver.info equals " + local_version);
      }
    } catch (const SystemError& error) {
      Failed(kReleaseVersionCheck, std::string("cannot read the local file: ") + error.what(),
             "give the folder that tuvelu-release pack wrote");
    }
  }

  // Judged apart from the version file, so that one mismatch does not hide the other.
  if (!package_downloaded_) {
    Skipped(kReleasePackageCheck, kPiecesCheck);
    return;
  }
  try {
    std::unique_ptr<ReadableFile> local = files.OpenRead(local_package);
    std::unique_ptr<ReadableFile> served = files.OpenRead(package_path_);
    if (const auto difference = FirstDifference(*served, *local)) {
      Failed(kReleasePackageCheck, "the served update.zip is not " + local_package + ": " + *difference,
             "upload " + local_package + " as it is, byte for byte (no transfer framing, no "
             "content encoding, no conversion)");
    } else {
      Passed(kReleasePackageCheck, "the served update.zip equals " + local_package);
    }
  } catch (const SystemError& error) {
    Failed(kReleasePackageCheck, std::string("cannot read the local file: ") + error.what(),
           "give the folder that tuvelu-release pack wrote");
  }
}

void Checker::CheckInstalled() {
  for (const std::string& installed : request_.installed_versions) {
    // The version is part of the name, so that each one given has a result of its own.
    const std::string name = kInstalledCheckPrefix + Quoted(installed);
    if (!PassedCheck(kVersionTextCheck)) {
      Skipped(name, kVersionTextCheck);
      continue;
    }
    const std::string disagreement = OrderDisagreement(remote_version_, installed);
    std::vector<std::string> warnings;
    // Versions compare as text: 1.10 does not sort after 1.9, because at the third character 1
    // comes before 9. A client at the served version is not offered it either.
    if (SortsAfter(remote_version_, installed)) {
      // The offer works, so a difference between the two ways of ordering is a warning here and
      // becomes part of the detail in the failing branch.
      if (!disagreement.empty()) warnings.push_back(disagreement);
      Passed(name, "a client at " + Quoted(installed) + " is offered " + Quoted(remote_version_),
             warnings);
    } else {
      std::string detail = "a client at " + Quoted(installed) + " is not offered " +
                           Quoted(remote_version_) + ": it does not sort after it as text";
      if (!disagreement.empty()) detail += " (" + disagreement + ")";
      Failed(name, detail,
             "publish a version that sorts after " + Quoted(installed) +
                 " character by character, such as " + VersionsAfter(installed));
    }
  }
}

// Clients built with a key keep the highest version they installed and
// refuse a package that sorts before it, genuinely signed or not.
void Checker::CheckHighest() {
  // An optional check: without a highest version it leaves no report.
  if (!request_.highest_published) return;
  const std::string& highest = *request_.highest_published;
  if (!PassedCheck(kVersionTextCheck)) {
    Skipped(kHighestCheck, kVersionTextCheck);
    return;
  }
  // Equal versions pass: with 1.4 served, a highest of 1.4 is fine and a highest of 1.5 fails.
  if (SortsAfter(highest, remote_version_)) {
    Failed(kHighestCheck,
           "the served " + Quoted(remote_version_) + " sorts before " + Quoted(highest) +
               ", the highest version published: clients built with " + request_.public_key_file +
               " that installed it refuse this package at every start (the files failure)",
           "publish a version that sorts after " + Quoted(highest) + ", such as " +
               VersionsAfter(highest) + " (to withdraw a release, publish the older files "
               "under a newer version)");
    return;
  }
  Passed(kHighestCheck, "the served " + Quoted(remote_version_) + " does not sort before " +
                            Quoted(highest) + ", so no client's record of its highest version "
                            "refuses it");
}

}  // namespace

CheckOutcome CheckRelease(ToolServices& services, const CheckRequest& request,
                          ProgressLine& progress,
                          const std::function<void(const CheckReport&)>& report) {
  // The Checker is a temporary that lives until Run returns, so the references it holds to these
  // arguments stay valid throughout.
  return Checker(services, request, progress, report).Run();
}

CheckVerdict Verdict(const CheckRequest& request, const CheckOutcome& outcome) {
  int passed = 0, failed = 0, skipped = 0;
  for (const CheckReport& report : outcome.reports) {
    if (report.state == CheckState::kPassed) ++passed;
    if (report.state == CheckState::kFailed) ++failed;
    if (report.state == CheckState::kSkipped) ++skipped;
  }
  const std::string total = std::to_string(outcome.reports.size());
  // A skipped check blocks the release as a failed one does, since what was not checked cannot be
  // vouched for.
  if (failed > 0 || skipped > 0) {
    std::string summary = "result: " + std::to_string(passed) + " of " + total + " checks passed, " +
                          std::to_string(failed) + " failed, " + std::to_string(skipped) +
                          " skipped: the release is not ready";
    // Adds an explanation and the next step, while the exit code stays refused.
    if (outcome.between_uploads) {
      summary += "; the package is up and ver.info not yet: the state between the two uploads, "
                 "where clients stay as they are; upload ver.info to publish";
    }
    return {kExitRefused, summary + "\n"};
  }
  // Comes after the failures, so it applies when all checks passed: with a private authority the
  // result says nothing about clients that trust their system's store.
  if (!request.ca_file.empty()) {
    return {kExitRefused,
            "result: all " + total + " checks passed against the authorities of " +
                request.ca_file + ", which clients do not use: not ready for clients, which "
                "trust only their system's store; check the production server without --ca\n"};
  }
  // The claim names exactly the clients the check stood in for.
  std::string clients = request.public_key ? "clients built with " + request.public_key_file
                                           : std::string("clients built without a publisher's key");
  // With no versions given, the claim covers those that sort below the served one, which is the
  // group that is offered it.
  if (request.installed_versions.empty()) {
    clients += " at versions below " + Quoted(outcome.served_version);
  } else {
    clients += " at ";
    for (std::size_t i = 0; i < request.installed_versions.size(); ++i) {
      // The last item is joined with a word: three versions read as A, B and C, two as A and B,
      // and one stands alone.
      if (i > 0) clients += i + 1 == request.installed_versions.size() ? " and " : ", ";
      clients += Quoted(request.installed_versions[i]);
    }
  }
  std::string not_checked;
  if (!request.public_key) {
    not_checked = "clients built with a key (check with --key PUB if yours carry one)";
  } else if (!request.highest_published) {
    clients += " that never installed a version after " + Quoted(outcome.served_version);
    not_checked = "clients that did (give --highest H, the highest version ever published)";
  }
  return {kExitSuccess, "result: ready: all " + total + " checks passed; " + clients +
                            " can install this release" +
                            (not_checked.empty() ? std::string() : "; not checked: " + not_checked) +
                            "\n"};
}

}  // namespace tuvelu::release
