#include "platform/posix/posix_system.h"

#include <fcntl.h>
#include <langinfo.h>
#include <locale.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <thread>

#include "platform/code_page_437.h"

namespace tuvelu::posix {
namespace {

// A directory only this user can write to: owned by the user, no group or
// other write permission.
bool IsPrivateDirectory(const std::string& path) {
  struct stat info {};
  return ::lstat(path.c_str(), &info) == 0 && S_ISDIR(info.st_mode) && info.st_uid == ::geteuid() &&
         (info.st_mode & (S_IWGRP | S_IWOTH)) == 0;
}

std::string RuntimeDirectory() {
  const char* xdg = std::getenv("XDG_RUNTIME_DIR");
  if (xdg != nullptr && xdg[0] == '/' && IsPrivateDirectory(xdg)) return xdg;
  const std::string own = "/tmp/tuvelu-" + std::to_string(::geteuid());
  if (::mkdir(own.c_str(), 0700) != 0 && errno != EEXIST) ThrowErrno("create '" + own + "'");
  // Someone else may have made it first: use it only if it is ours alone.
  if (!IsPrivateDirectory(own)) throw SystemError(EPERM, "'" + own + "' is not a private directory of this user");
  return own;
}

struct LocaleDeleter {
  void operator()(locale_t locale) const { ::freelocale(locale); }
};

}  // namespace

std::string PosixSystemServices::ApplicationDirectory() {
  std::string path(4096, '\0');
  ssize_t length = ::readlink("/proc/self/exe", path.data(), path.size());
  if (length < 0) ThrowErrno("read /proc/self/exe");
  if (static_cast<std::size_t>(length) == path.size()) throw SystemError(ENAMETOOLONG, "executable path too long");
  path.resize(static_cast<std::size_t>(length));
  std::size_t slash = path.find_last_of('/');
  return slash == 0 ? "/" : path.substr(0, slash);
}

std::string PosixSystemServices::LockFilePath(const std::string& application_directory) {
  // The folder's identity, not its path: the same folder reached through a
  // bind mount, a link or another spelling of its path is one folder.
  struct stat info {};
  if (::stat(application_directory.c_str(), &info) != 0) {
    ThrowErrno("stat '" + application_directory + "'");
  }
  char name[80];
  std::snprintf(name, sizeof name, "/tuvelu-%llx-%llx.lock", static_cast<unsigned long long>(info.st_dev),
                static_cast<unsigned long long>(info.st_ino));
  return RuntimeDirectory() + name;
}

bool PosixSystemServices::ClaimSingleInstance() {
  if (instance_lock_.valid()) return true;
  const std::string path = LockFilePath(ApplicationDirectory());
  UniqueFd fd(::open(path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!fd.valid()) ThrowErrno("open lock file '" + path + "'");
  if (::flock(fd.get(), LOCK_EX | LOCK_NB) != 0) {
    if (errno == EWOULDBLOCK) return false;
    ThrowErrno("lock '" + path + "'");
  }
  instance_lock_ = std::move(fd);
  return true;
}

LocalDateTime PosixSystemServices::Now() {
  timespec now {};
  if (::clock_gettime(CLOCK_REALTIME, &now) != 0) ThrowErrno("read the clock");
  tm local {};
  if (::localtime_r(&now.tv_sec, &local) == nullptr) ThrowErrno("convert the clock to local time");
  return LocalDateTime{local.tm_year + 1900, local.tm_mon + 1, local.tm_mday,
                       local.tm_hour,        local.tm_min,     local.tm_sec,
                       static_cast<int>(now.tv_nsec / 1000000)};
}

void PosixSystemServices::Sleep(std::chrono::milliseconds duration) { std::this_thread::sleep_for(duration); }

std::string PosixSystemServices::DecimalSeparator() {
  // The user's locale as the environment names it (LC_ALL, LC_NUMERIC,
  // LANG); one that is not installed leaves the C locale's point, as
  // setlocale would.
  std::unique_ptr<std::remove_pointer_t<locale_t>, LocaleDeleter> user(
      ::newlocale(LC_NUMERIC_MASK, "", static_cast<locale_t>(0)));
  if (!user) return ".";
  const char* radix = ::nl_langinfo_l(RADIXCHAR, user.get());
  return radix != nullptr && radix[0] != '\0' ? radix : ".";
}

std::chrono::milliseconds PosixSystemServices::Elapsed() {
  timespec now{};
  if (clock_gettime(CLOCK_MONOTONIC, &now) != 0) ThrowErrno("clock_gettime");
  return std::chrono::milliseconds(std::int64_t{now.tv_sec} * 1000 + now.tv_nsec / 1000000);
}

std::string PosixSystemServices::DecodeOemText(std::string_view bytes) { return DecodeCodePage437(bytes); }

}  // namespace tuvelu::posix
