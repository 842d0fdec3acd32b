#pragma once

// What the release tool needs from the platform, and the stand-ins that let
// it run the updater's own transfer code outside an update run: a window
// that is a progress bar on a terminal (or nothing), and system services
// whose application directory is the tool's work directory.

#include <chrono>
#include <functional>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "platform/error.h"
#include "platform/headless.h"
#include "platform/services.h"
#include "platform/signing.h"

namespace tuvelu::release {

// A text stream of the console: standard output for the report, standard
// error for refusals and the progress bar.
class TextOutput {
 public:
  virtual ~TextOutput() = default;
  virtual void Write(std::string_view utf8) = 0;
  // A terminal that a line can be redrawn on in place.
  virtual bool IsTerminal() = 0;
};

// A private, empty directory for downloads; removed with the files it holds
// when dropped.
class WorkDirectory {
 public:
  WorkDirectory(FileSystem& files, std::string path, char separator)
      : files_(files), path_(std::move(path)), separator_(separator) {}
  ~WorkDirectory();
  WorkDirectory(const WorkDirectory&) = delete;
  WorkDirectory& operator=(const WorkDirectory&) = delete;
  const std::string& path() const { return path_; }

 private:
  FileSystem& files_;
  std::string path_;
  char separator_;
};

struct ToolServices {
  HttpClient& http;
  FileSystem& files;
  SystemServices& system;
  SignatureVerifier& crypto;
  SignatureMaker& signer;
  TextOutput& out;
  TextOutput& err;
  // Makes a new private directory and returns its path; raises SystemError
  // when it cannot.
  std::string (*make_work_directory)();
  // Makes `http` verify certificates against the authorities of a PEM file
  // instead of the system's store (check --ca); empty where the platform's
  // client cannot.
  std::function<void(const std::string& ca_file)> trust_only = {};
};

// The platform's system services, with the work directory as the
// application directory. Pauses between attempts are taken as clients take
// them: a server that clients get through to only on a later attempt (a rate
// limit, say) passes. The decimal separator of the cache-busting value is the
// check's to choose, so that one check sends both a comma and a point without
// a request that clients do not make; the time is moved by less than a second
// where needed so that the value has a fraction and shows its separator.
class ToolSystem : public SystemServices {
 public:
  ToolSystem(SystemServices& system, std::string directory)
      : system_(system), directory_(std::move(directory)) {}

  void UseDecimalSeparator(std::string separator) { separator_ = std::move(separator); }

  std::string ApplicationDirectory() override { return directory_; }
  char PathSeparator() override { return system_.PathSeparator(); }
  bool ClaimSingleInstance() override { return true; }
  LocalDateTime Now() override;
  void Sleep(std::chrono::milliseconds duration) override { system_.Sleep(duration); }
  std::string DecimalSeparator() override {
    return separator_.empty() ? system_.DecimalSeparator() : separator_;
  }
  std::string DecodeAnsiText(std::string_view bytes) override { return system_.DecodeAnsiText(bytes); }
  std::string DecodeOemText(std::string_view bytes) override { return system_.DecodeOemText(bytes); }

 private:
  SystemServices& system_;
  std::string directory_;
  std::string separator_;
};

// The download's window as one line of text: "[#####.....]  45%  1.2 of 2.6
// MiB", redrawn in place while the bar moves, on a terminal only. Nothing is
// written elsewhere, so a report that goes to a file stays clean.
class ProgressLine : public QuietWindow {
 public:
  static constexpr int kBarWidth = 30;

  explicit ProgressLine(TextOutput& output) : output_(output), enabled_(output.IsTerminal()) {}
  ~ProgressLine() override { Finish(); }

  // Ends a line drawn in place, so that the next output starts afresh.
  void Finish();

  static std::string Line(std::int32_t value, std::int32_t range_end);

  void SetProgressRange(std::int32_t range_end) override { range_end_ = range_end; }
  void SetProgressValue(std::int32_t value) override { value_ = value; }
  void RefreshProgress() override;

 private:
  TextOutput& output_;
  bool enabled_;
  bool line_open_ = false;
  std::int32_t range_end_ = 0;
  std::int32_t value_ = 0;
  std::string drawn_;
};

}  // namespace tuvelu::release
