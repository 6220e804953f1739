/*
 * Turns the number of recent ends into a wait, forgetting those that have left the window.
 */
#include "platform/shell_reload_pace.hpp"

namespace zb::platform {

std::chrono::milliseconds ReloadPace::on_end(Clock::time_point now) {
  while (!ends_.empty() && now - ends_.front() >= kWindow) ends_.pop_front();
  ends_.push_back(now);
  const int ends = static_cast<int>(ends_.size());
  if (ends <= kEndsWithoutPause) return std::chrono::milliseconds::zero();
  std::chrono::milliseconds pause = kFirstPause;
  // Ends three to six give 3, 6, 12 and 24 s; the seventh reaches 48, cut to 30.
  for (int n = kEndsWithoutPause + 1; n < ends && pause < kLongestPause; ++n) pause *= 2;
  return pause < kLongestPause ? pause : kLongestPause;
}

}  // namespace zb::platform
