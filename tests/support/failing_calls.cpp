#include "tests/support/failing_calls.hpp"

#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <vector>

namespace zb::testing {

namespace {

// Newer C libraries call it for fchmodat with flags; the kernel headers
// here may not name it yet.
constexpr long kFchmodat2 = 452;

}  // namespace

bool fail_calls_with(std::initializer_list<long> calls, int error) {
#if defined(__x86_64__)
  constexpr std::uint32_t kArch = AUDIT_ARCH_X86_64;
#elif defined(__aarch64__)
  constexpr std::uint32_t kArch = AUDIT_ARCH_AARCH64;
#else
  return false;
#endif
  const auto refuse = SECCOMP_RET_ERRNO | (static_cast<std::uint32_t>(error) & SECCOMP_RET_DATA);
  std::vector<sock_filter> filter{
      // Calls of another architecture's numbering are let through.
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, arch)),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, kArch, 1, 0),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
  };
  for (const long call : calls) {
    filter.push_back(BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, static_cast<std::uint32_t>(call), 0, 1));
    filter.push_back(BPF_STMT(BPF_RET | BPF_K, refuse));
  }
  filter.push_back(BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW));
  const sock_fprog program{static_cast<unsigned short>(filter.size()), filter.data()};
  // Without it only a privileged process may set a filter; it also keeps
  // the programs started under the filter from gaining rights.
  if (::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0) return false;
  return ::syscall(SYS_seccomp, SECCOMP_SET_MODE_FILTER, SECCOMP_FILTER_FLAG_TSYNC, &program) == 0;
}

bool fail_flock_with(int error) { return fail_calls_with({__NR_flock}, error); }

bool fail_mode_changes_with(int error) {
#if defined(__NR_chmod)
  return fail_calls_with({__NR_fchmod, __NR_fchmodat, kFchmodat2, __NR_chmod}, error);
#else
  return fail_calls_with({__NR_fchmod, __NR_fchmodat, kFchmodat2}, error);
#endif
}

}  // namespace zb::testing
