#include "zb-patch/fault_point.hpp"

#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <cstring>

namespace zb::patch::detail {

void fault_point(const char* name) noexcept {
  const char* crash = std::getenv("ZB_TEST_CRASH_AT");
  if (crash != nullptr && std::strcmp(crash, name) == 0) ::raise(SIGKILL);
  // A stop point stops the process once: the test acts there once, and a
  // point inside a loop must not stop it again when the test lets it go.
  static std::atomic<bool> stopped{false};
  const char* stop = std::getenv("ZB_TEST_STOP_AT");
  if (stop != nullptr && std::strcmp(stop, name) == 0 && !stopped.exchange(true)) ::raise(SIGSTOP);
  static std::atomic<bool> held{false};
  const char* hold = std::getenv("ZB_TEST_HOLD_AT");
  if (hold != nullptr && std::strcmp(hold, name) == 0) {
    if (!held.exchange(true)) ::raise(SIGSTOP);
    for (;;) ::pause();
  }
}

}  // namespace zb::patch::detail
