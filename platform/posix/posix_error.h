#pragma once

#include <cerrno>
#include <cstring>
#include <string>

#include "platform/error.h"

namespace tuvelu::posix {

// Raises the C library's error `code` (errno by default) with its text,
// prefixed by what was being done.
[[noreturn]] inline void ThrowErrno(const std::string& what, int code = errno) {
  throw SystemError(code, what + ": " + std::strerror(code));
}

// An owned file descriptor, closed when it goes out of scope.
class UniqueFd {
 public:
  UniqueFd() = default;
  explicit UniqueFd(int fd) : fd_(fd) {}
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;
  UniqueFd(UniqueFd&& other) noexcept : fd_(other.release()) {}
  UniqueFd& operator=(UniqueFd&& other) noexcept;
  ~UniqueFd();

  int get() const { return fd_; }
  bool valid() const { return fd_ >= 0; }
  int release() {
    int fd = fd_;
    fd_ = -1;
    return fd;
  }
  // Closes the descriptor and returns close()'s result (0, or -1 with errno).
  int Close();

 private:
  int fd_ = -1;
};

}  // namespace tuvelu::posix
