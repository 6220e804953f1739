#pragma once
// A process whose calls fail as on a system that lacks them: an NFS home
// without a lock daemon answers ENOLCK to every flock, a FAT volume through
// FUSE ENOSYS to every chmod. A seccomp filter makes the kernel refuse each
// named call of the calling process, of the threads it starts and of the
// programs it runs, with the given errno. Every other call goes through. It
// cannot be undone, so it is meant for a forked copy of a test (in_child),
// which then runs the real product code or starts the real program.
#include <initializer_list>

namespace zb::testing {

// False, changing nothing, where the filter cannot be set. `calls` are
// system call numbers (__NR_...).
bool fail_calls_with(std::initializer_list<long> calls, int error);

bool fail_flock_with(int error);

// fchmod, fchmodat (and fchmodat2 where the kernel has it) and chmod.
bool fail_mode_changes_with(int error);

}  // namespace zb::testing
