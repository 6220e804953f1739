#pragma once
// Calls that must not hang on what they find on disk (an endless file, a
// pipe nobody opens from its other end, a loop that never ends). A call
// that does not return in time fails the test. A thread stuck reading
// /dev/zero cannot be stopped from outside, so the program ends there,
// instead of leaving it to the test's time limit; a caller that can end
// the wait (by opening the pipe from its other end) says how, and the test
// goes on once the call is back.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <future>
#include <memory>
#include <thread>
#include <type_traits>

#include <gtest/gtest.h>

namespace zb::testing {

// Only a call that hangs takes this long.
inline constexpr std::chrono::seconds kHangPatience{10};

// The result of `call`, run on a thread of its own. When it is not back
// after kHangPatience, `release` is run and the result awaited; without one
// the program ends.
template <class F>
std::invoke_result_t<F> returns_in_time(F call, const std::function<void()>& release = {}) {
  using R = std::invoke_result_t<F>;
  auto task = std::make_shared<std::packaged_task<R()>>(std::move(call));
  auto result = task->get_future();
  std::thread([task] { (*task)(); }).detach();
  if (result.wait_for(kHangPatience) != std::future_status::ready) {
    ADD_FAILURE() << "the call did not return";
    if (!release) {
      std::fflush(stdout);
      std::_Exit(1);
    }
    release();
  }
  return result.get();
}

}  // namespace zb::testing
