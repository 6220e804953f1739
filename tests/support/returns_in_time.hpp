#pragma once
// Calls that must not hang on what they find on disk (an endless file, a
// loop that never ends). A thread stuck reading /dev/zero cannot be stopped
// from outside, so a call that does not return in time fails the test and
// ends the program there, instead of leaving it to the test's time limit.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <memory>
#include <thread>
#include <type_traits>

#include <gtest/gtest.h>

namespace zb::testing {

// Only a call that hangs takes this long.
inline constexpr std::chrono::seconds kHangPatience{10};

// The result of `call`, run on a thread of its own.
template <class F>
std::invoke_result_t<F> returns_in_time(F call) {
  using R = std::invoke_result_t<F>;
  auto task = std::make_shared<std::packaged_task<R()>>(std::move(call));
  auto result = task->get_future();
  std::thread([task] { (*task)(); }).detach();
  if (result.wait_for(kHangPatience) != std::future_status::ready) {
    ADD_FAILURE() << "the call did not return";
    std::fflush(stdout);
    std::_Exit(1);
  }
  return result.get();
}

}  // namespace zb::testing
