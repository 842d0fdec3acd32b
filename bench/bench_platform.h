#pragma once

// What the phase runners share: the real system services in a chosen
// application directory, silent stand-ins for what is not measured, and the
// timing and reporting of one phase.
//
// A runner prints the phase's own time as "phase_seconds=S" on standard
// output. It exits with 1 when the phase fails or when it paused: a pause
// means a retry or a wait, and a measurement with one in it is measuring the
// wrong thing.

#include <chrono>
#include <cstdio>
#include <exception>
#include <functional>
#include <string>

#include "platform/error.h"
#include "platform/headless.h"
#include "platform/posix/posix_system.h"
#include "platform/services.h"

namespace tuvelu::bench {

// The real system services in a chosen application directory, counting the
// pauses instead of taking them.
class BenchSystem : public posix::PosixSystemServices {
 public:
  explicit BenchSystem(std::string app_dir) : app_dir_(std::move(app_dir)) {}
  std::string ApplicationDirectory() override { return app_dir_; }
  void Sleep(std::chrono::milliseconds duration) override {
    if (duration.count() > 0) ++pauses_;
  }
  int pauses() const { return pauses_; }

 private:
  std::string app_dir_;
  int pauses_ = 0;
};

// Runs `phase`, prints its time and returns the process's exit status.
inline int TimePhase(const char* name, const BenchSystem& system, const std::function<void()>& phase) {
  try {
    const auto start = std::chrono::steady_clock::now();
    phase();
    const std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
    if (system.pauses() > 0) {
      std::fprintf(stderr, "%s paused %d times (a retry or a wait)\n", name, system.pauses());
      return 1;
    }
    std::printf("phase_seconds=%.6f\n", took.count());
    return 0;
  } catch (const std::exception& error) {
    std::fprintf(stderr, "%s failed: %s\n", name, error.what());
    return 1;
  }
}

}  // namespace tuvelu::bench
