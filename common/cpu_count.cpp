#include "common/cpu_count.hpp"

#include <sched.h>

#include <algorithm>
#include <cerrno>
#include <thread>

namespace zb::common {

unsigned usable_cpus() noexcept {
  // A mask as large as the kernel's own: on a machine of more processors
  // than a cpu_set_t holds, the call fails with EINVAL until it is.
  for (int cpus = CPU_SETSIZE; cpus <= (1 << 20); cpus *= 2) {
    cpu_set_t* set = CPU_ALLOC(cpus);
    if (set == nullptr) break;
    const std::size_t size = CPU_ALLOC_SIZE(cpus);
    const int got = ::sched_getaffinity(0, size, set);
    const int count = got == 0 ? CPU_COUNT_S(size, set) : 0;
    const int error = errno;
    CPU_FREE(set);
    if (got == 0) return static_cast<unsigned>(std::max(count, 1));
    if (error != EINVAL) break;
  }
  return std::max(1u, std::thread::hardware_concurrency());
}

}  // namespace zb::common
