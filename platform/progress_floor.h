#pragma once

// The floor under a body's progress that both HTTP clients apply while they
// receive (RequestProfile::progress_floor_bytes and progress_floor_span),
// measured on the platform's monotonic clock. Portable and free of
// exceptions: the POSIX client calls it from inside libcurl's callbacks.

#include <chrono>
#include <cstddef>
#include <cstdint>

namespace tuvelu {

class ProgressFloor {
 public:
  using TimePoint = std::chrono::milliseconds;  // MonotonicClock::Elapsed

  ProgressFloor(std::size_t bytes, std::chrono::milliseconds span, TimePoint start) noexcept
      : bytes_(bytes), span_(span), mark_time_(start) {}

  // Starts counting again from `now` with nothing received (the headers of a
  // further response, after a redirect).
  void Restart(TimePoint now) noexcept {
    mark_time_ = now;
    mark_bytes_ = 0;
    received_ = 0;
  }

  void Received(std::size_t count) noexcept { received_ += count; }

  // False once a whole span has passed since the last mark without another
  // `bytes` arriving. Each time they have arrived the mark moves to `now`.
  bool Holds(TimePoint now) noexcept {
    if (received_ - mark_bytes_ >= bytes_) {
      mark_bytes_ = received_;
      mark_time_ = now;
    }
    return now - mark_time_ < span_;
  }

 private:
  std::uint64_t bytes_;
  std::chrono::milliseconds span_;
  TimePoint mark_time_;
  std::uint64_t mark_bytes_ = 0;
  std::uint64_t received_ = 0;
};

}  // namespace tuvelu
