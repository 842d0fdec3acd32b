/*
 * Clears away the download directory, adjusts the clock value used for cache busting, and draws
 * the progress bar. The bar's setters only store numbers; RefreshProgress turns them into text
 * through Line and writes it when it differs from the last drawing. Finish ends that line and
 * forgets it.
 */
#include "release/tool_services.h"

#include <algorithm>
#include <cstdio>

#include "transfer/request_profile.h"

namespace tuvelu::release {

WorkDirectory::~WorkDirectory() {
  try {
    for (const std::string& name : files_.List(path_)) files_.Remove(path_ + separator_ + name);
    files_.RemoveEmptyDirectory(path_);
  } catch (const std::exception&) {
    // A work directory left behind in the temporary folder harms nothing.
  }
}

LocalDateTime ToolSystem::Now() {
  LocalDateTime now = system_.Now();
  // Steps of 10 ms wrap within the same second (995 becomes 5), so no other time field needs a
  // carry; 100 steps lead back to the starting value.
  for (int tries = 0; tries < 100 && FormatCacheBustingValue(now, ".").find('.') == std::string::npos;
       ++tries) {
    now.millisecond = (now.millisecond + 10) % 1000;
  }
  return now;
}

std::string ProgressLine::Line(std::int32_t value, std::int32_t range_end) {
  const double fraction =
      range_end > 0 ? std::min(1.0, std::max(0.0, static_cast<double>(value) / range_end)) : 0.0;
  const int filled = static_cast<int>(fraction * kBarWidth);
  std::string line;
  line.reserve(kBarWidth + 40);
  line += '[';
  line.append(static_cast<std::size_t>(filled), '#');
  line.append(static_cast<std::size_t>(kBarWidth - filled), '.');
  line += ']';
  char numbers[96];
  constexpr double kMebibyte = 1024.0 * 1024.0;
  std::snprintf(numbers, sizeof numbers, " %3d%%  %.1f of %.1f MiB",
                static_cast<int>(fraction * 100), value / kMebibyte, range_end / kMebibyte);
  line += numbers;
  return line;
}

void ProgressLine::RefreshProgress() {
  if (!enabled_) return;
  std::string line = Line(value_, range_end_);
  if (line == drawn_) return;
  const std::size_t width = line.size();
  // Spaces cover what a longer earlier line left on screen. drawn_ is kept without them, or the
  // comparison above would miss an unchanged line.
  if (line.size() < drawn_.size()) line.append(drawn_.size() - line.size(), ' ');
  output_.Write("\r" + line);
  drawn_ = line.substr(0, width);
  line_open_ = true;
}

void ProgressLine::Finish() {
  if (!line_open_) return;
  output_.Write("\n");
  line_open_ = false;
  drawn_.clear();
}

}  // namespace tuvelu::release
