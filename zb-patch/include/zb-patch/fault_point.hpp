#pragma once
// Named points in the build, the commit, the lock and the uninstall at which
// tests stop the process. Only a build with ZB_FAULT_POINTS defined (the test
// driver's copy of the engine) compiles them in: there, a point whose name
// equals the environment variable ZB_TEST_CRASH_AT kills the process with
// SIGKILL, and the first time one whose name equals ZB_TEST_STOP_AT is
// reached it stops the process with SIGSTOP, so that a test can act at that
// very moment and then let it go on. A point whose name equals
// ZB_TEST_HOLD_AT stops the process the same way the first time, and from
// then on every thread that reaches it stays there for good, as a call into
// a disk that never answers would. Everywhere else they are nothing at all.
#ifdef ZB_FAULT_POINTS
namespace zb::patch::detail {
void fault_point(const char* name) noexcept;
}  // namespace zb::patch::detail
#define ZB_FAULT_POINT(name) ::zb::patch::detail::fault_point(name)
#else
#define ZB_FAULT_POINT(name) static_cast<void>(0)
#endif
