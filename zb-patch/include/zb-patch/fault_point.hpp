#pragma once
// Named points in the commit at which crash tests stop the process. Only a
// build with ZB_FAULT_POINTS defined (the test driver's copy of the engine)
// compiles them in: there, a point whose name equals the environment variable
// ZB_TEST_CRASH_AT kills the process with SIGKILL. Everywhere else they are
// nothing at all.
#ifdef ZB_FAULT_POINTS
namespace zb::patch::detail {
void fault_point(const char* name) noexcept;
}  // namespace zb::patch::detail
#define ZB_FAULT_POINT(name) ::zb::patch::detail::fault_point(name)
#else
#define ZB_FAULT_POINT(name) static_cast<void>(0)
#endif
