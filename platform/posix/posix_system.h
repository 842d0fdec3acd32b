#pragma once

// Process-wide services: the executable's directory, the single-instance
// guard, the local clock, the user's number format.

#include <string>

#include "platform/posix/posix_error.h"
#include "platform/services.h"

namespace tuvelu::posix {

class PosixSystemServices : public SystemServices, public MonotonicClock {
 public:
  std::string ApplicationDirectory() override;
  char PathSeparator() override { return '/'; }
  // An exclusive flock on a lock file named after the application directory's
  // identity (its device and inode numbers, so that one folder reached by
  // two paths is one claim), in the user's runtime directory ($XDG_RUNTIME_DIR, else a private
  // /tmp/tuvelu-UID). The descriptor stays open for the life of the process;
  // the kernel releases the lock when the process ends, however it ends.
  bool ClaimSingleInstance() override;
  LocalDateTime Now() override;
  void Sleep(std::chrono::milliseconds duration) override;
  // CLOCK_MONOTONIC.
  std::chrono::milliseconds Elapsed() override;
  // The radix character of the user's LC_NUMERIC locale, read without
  // changing the program's own (C) locale.
  std::string DecimalSeparator() override;
  // The text is taken as the locale's own text, byte for byte.
  std::string DecodeAnsiText(std::string_view bytes) override { return std::string(bytes); }
  // POSIX has no OEM code page: the ZIP format's own legacy code page, 437.
  std::string DecodeOemText(std::string_view bytes) override;

  // The lock file that ClaimSingleInstance uses for `application_directory`,
  // an existing folder.
  static std::string LockFilePath(const std::string& application_directory);

 private:
  UniqueFd instance_lock_;
};

}  // namespace tuvelu::posix
