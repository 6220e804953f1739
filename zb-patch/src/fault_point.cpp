#include "zb-patch/fault_point.hpp"

#include <signal.h>

#include <cstdlib>
#include <cstring>

namespace zb::patch::detail {

void fault_point(const char* name) noexcept {
  const char* wanted = std::getenv("ZB_TEST_CRASH_AT");
  if (wanted != nullptr && std::strcmp(wanted, name) == 0) ::raise(SIGKILL);
}

}  // namespace zb::patch::detail
