#pragma once
// A process whose file locks fail as on a file system that takes none (an
// NFS home without a lock daemon answers ENOLCK to every flock): a seccomp
// filter makes the kernel refuse each flock of the calling process, of the
// threads it starts and of the programs it runs, with the given errno.
// Every other call goes through. It cannot be undone, so it is meant for a
// forked copy of a test (in_child), which then runs the real product code
// or starts the real program.
namespace zb::testing {

// False, changing nothing, where the filter cannot be set.
bool fail_flock_with(int error);

}  // namespace zb::testing
