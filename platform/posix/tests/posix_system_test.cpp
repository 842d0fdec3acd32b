/*
 * Checks the single-instance claim, its lock file's location, the decimal separator and the local
 * clock against the running system. A claim lasts as long as the service object that holds it, so
 * two objects in one process can play two competing program instances. The locale test changes the
 * process environment through a scoped helper that puts the old value back after each case.
 */
#include "platform/posix/posix_system.h"

#include <gtest/gtest.h>
#include <locale.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <ctime>
#include <memory>
#include <string>

namespace tuvelu::posix {
namespace {

TEST(PosixSystemTest, OneClaimPerApplicationDirectoryUntilItsHolderEnds) {
  auto first = std::make_unique<PosixSystemServices>();
  PosixSystemServices second;
  ASSERT_TRUE(first->ClaimSingleInstance());
  // Both objects share one process, so the claim must belong to the holder's descriptor; a
  // per-process fcntl record lock would let this second claim succeed.
  EXPECT_FALSE(second.ClaimSingleInstance());
  first.reset();  // the holder's descriptor closes, as when its process ends
  EXPECT_TRUE(second.ClaimSingleInstance());
}

TEST(PosixSystemTest, LockFileLivesInAPrivateDirectoryOutsideTheApplication) {
  PosixSystemServices system;
  const std::string app = system.ApplicationDirectory();
  const std::string lock = PosixSystemServices::LockFilePath(app);
  // rfind from position 0 returns 0 only for a prefix. The added slash keeps a sibling such as
  // /opt/app2 from counting as inside /opt/app.
  EXPECT_NE(lock.rfind(app + "/", 0), 0u) << lock;

  const std::string directory = lock.substr(0, lock.find_last_of('/'));
  struct stat info {};
  // lstat does not follow links, so a symlink in the directory's place would fail the S_ISDIR
  // check.
  ASSERT_EQ(::lstat(directory.c_str(), &info), 0);
  EXPECT_TRUE(S_ISDIR(info.st_mode));
  EXPECT_EQ(info.st_uid, ::geteuid());
  // 022 covers write permission for group and others: mode 0755 passes, 0775 leaves 020 and fails.
  EXPECT_EQ(info.st_mode & 022, 0u);
}

// One folder is one claim whatever path reaches it; two folders are two.
TEST(PosixSystemTest, LockFileIsNamedAfterTheFolderNotItsPath) {
  char pattern[] = "/tmp/tuvelu-lock-XXXXXX";
  ASSERT_NE(::mkdtemp(pattern), nullptr);
  const std::string work = pattern;
  const std::string folder = work + "/app", other = work + "/other", link = work + "/link";
  ASSERT_EQ(::mkdir(folder.c_str(), 0700), 0);
  ASSERT_EQ(::mkdir(other.c_str(), 0700), 0);
  ASSERT_EQ(::symlink(folder.c_str(), link.c_str()), 0);
  const std::string lock = PosixSystemServices::LockFilePath(folder);
  EXPECT_EQ(PosixSystemServices::LockFilePath(link), lock);
  // A doubled and a trailing slash change the text of the path but not the folder it reaches.
  EXPECT_EQ(PosixSystemServices::LockFilePath(work + "//app/"), lock);
  EXPECT_NE(PosixSystemServices::LockFilePath(other), lock);
  ::unlink(link.c_str());
  ::rmdir(other.c_str());
  ::rmdir(folder.c_str());
  ::rmdir(work.c_str());
}

// Sets a variable for the object's lifetime. The name is kept as a bare pointer, so it must
// outlive the object, as a literal does.
class ScopedEnvironment {
 public:
  ScopedEnvironment(const char* name, const char* value) : name_(name) {
    if (const char* old = std::getenv(name)) old_ = old;
    ::setenv(name, value, 1);
  }
  ~ScopedEnvironment() {
    if (old_) {
      ::setenv(name_, old_->c_str(), 1);
    } else {
      ::unsetenv(name_);
    }
  }

 private:
  const char* name_;
  // Empty when the variable was unset, which differs from set to an empty string: the first is
  // undone by unsetenv.
  std::optional<std::string> old_;
};

bool LocaleInstalled(const char* name) {
  locale_t locale = ::newlocale(LC_NUMERIC_MASK, name, static_cast<locale_t>(0));
  if (locale == static_cast<locale_t>(0)) return false;
  ::freelocale(locale);
  return true;
}

TEST(PosixSystemTest, DecimalSeparatorFollowsTheUsersLocaleOnly) {
  const struct {
    const char* locale;
    const char* separator;
  } cases[] = {
      {"C", "."},
      {"no_such_LOCALE.UTF-8", "."},
      {"es_ES.UTF-8", ","},
      {"de_DE.UTF-8", ","},
      {"en_US.UTF-8", "."},
  };
  // One object serves all cases, so a separator remembered from an earlier call would fail a later
  // one.
  PosixSystemServices system;
  for (const auto& c : cases) {
    // The made-up locale runs although it cannot be loaded, to check the fallback to "."; real
    // ones are skipped where not installed.
    if (std::string(c.locale) != "no_such_LOCALE.UTF-8" && !LocaleInstalled(c.locale)) continue;
    // LC_ALL overrides LC_NUMERIC and LANG, so this one variable decides the result whatever the
    // machine has set.
    ScopedEnvironment all("LC_ALL", c.locale);
    EXPECT_EQ(system.DecimalSeparator(), c.separator) << c.locale;
    // The program's own locale is left alone.
    EXPECT_STREQ(::localeconv()->decimal_point, ".");
  }
}

TEST(PosixSystemTest, NowIsTheLocalTimeWithMilliseconds) {
  PosixSystemServices system;
  std::time_t before = std::time(nullptr);
  LocalDateTime now = system.Now();
  std::tm local {};
  ::localtime_r(&before, &local);
  // tm_year counts from 1900 and tm_mon from 0, so March 2024 is stored as 124 and 2.
  EXPECT_EQ(now.year, local.tm_year + 1900);
  EXPECT_EQ(now.month, local.tm_mon + 1);
  EXPECT_EQ(now.day, local.tm_mday);
  EXPECT_EQ(now.hour, local.tm_hour);
  EXPECT_GE(now.millisecond, 0);
  EXPECT_LE(now.millisecond, 999);
}

}  // namespace
}  // namespace tuvelu::posix
