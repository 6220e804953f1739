#pragma once
// When the shell loads its page again after the page's web process ended:
// at once for the first two ends within a minute, and from the third on
// after a pause that doubles with each further end within that minute, up
// to a cap. A page that keeps dying therefore costs a load every few
// seconds at most, never a spin; one that dies now and then comes back at
// once. Pure bookkeeping on the times it is given.
#include <chrono>
#include <deque>

namespace zb::platform {

class ReloadPace {
 public:
  using Clock = std::chrono::steady_clock;

  static constexpr std::chrono::seconds kWindow{60};
  static constexpr int kEndsWithoutPause = 2;
  static constexpr std::chrono::milliseconds kFirstPause{3000};
  static constexpr std::chrono::milliseconds kLongestPause{30000};

  // Counts an end at `now` (REQUIRES: no earlier than the last one) and
  // gives the wait before the next load: zero, or a pause.
  std::chrono::milliseconds on_end(Clock::time_point now);

 private:
  std::deque<Clock::time_point> ends_;  // those within kWindow of the last
};

}  // namespace zb::platform
