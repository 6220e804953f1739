#include "tests/support/without_file_override.hpp"

#include <linux/capability.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <thread>

namespace zb::testing {

namespace {

// The raw system calls, which change the calling thread alone (glibc's
// wrappers of setuid and the like change every thread).
bool drop_file_override() {
  __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
  __user_cap_data_struct data[_LINUX_CAPABILITY_U32S_3] = {};
  if (::syscall(SYS_capget, &header, data) != 0) return false;
  for (const int cap : {CAP_DAC_OVERRIDE, CAP_DAC_READ_SEARCH}) {
    data[CAP_TO_INDEX(cap)].effective &= ~CAP_TO_MASK(cap);
  }
  return ::syscall(SYS_capset, &header, data) == 0;
}

}  // namespace

bool run_without_file_override(const std::function<void()>& work) {
  bool dropped = false;
  std::thread([&] {
    dropped = drop_file_override();
    if (dropped) work();
  }).join();
  return dropped;
}

}  // namespace zb::testing
