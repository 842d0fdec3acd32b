#include "platform/posix/posix_error.h"

#include <unistd.h>

#include <utility>

namespace tuvelu::posix {

UniqueFd& UniqueFd::operator=(UniqueFd&& other) noexcept {
  if (this != &other) {
    Close();
    fd_ = other.release();
  }
  return *this;
}

UniqueFd::~UniqueFd() { Close(); }

int UniqueFd::Close() {
  if (fd_ < 0) return 0;
  // Linux releases the descriptor even when close() reports an error, so it
  // is never retried.
  int result = ::close(std::exchange(fd_, -1));
  return result;
}

}  // namespace tuvelu::posix
