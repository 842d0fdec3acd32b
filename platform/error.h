#pragma once

#include <stdexcept>
#include <string>

namespace tuvelu {

// Every failure of a platform call is raised as a SystemError carrying the
// operating system's (or the library's) code and text. The run's own errors
// use code 513.
class SystemError : public std::runtime_error {
 public:
  SystemError(long code, const std::string& text)
      : std::runtime_error(text), code_(code) {}
  long code() const { return code_; }

 private:
  long code_;
};

inline constexpr long kRunErrorNumber = 513;

class RunError : public SystemError {
 public:
  explicit RunError(const std::string& text) : SystemError(kRunErrorNumber, text) {}
};

// Raised when an optional system function cannot be found at run time
// (ERROR_PROC_NOT_FOUND on Windows).
class FunctionMissing : public SystemError {
 public:
  explicit FunctionMissing(const std::string& function)
      : SystemError(127, "function not available: " + function) {}
};

}  // namespace tuvelu
