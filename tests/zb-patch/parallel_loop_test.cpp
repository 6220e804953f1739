#include "zb-patch/src/parallel_loop.hpp"

#include <array>
#include <atomic>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "tests/support/eventually.hpp"
#include "tests/support/returns_in_time.hpp"

namespace zb::patch {
namespace {

struct Watch {
  std::thread::id caller;
  std::atomic<int> in_body{0};
  std::atomic<bool> helper_entered{false};
  std::atomic<bool> thrown{false};
  std::atomic<bool> returned{false};
  std::atomic<bool> started_late{false};
};

// What run() threw, once it has returned.
std::string run_throwing(const std::shared_ptr<Watch>& watch, bool on_helper) {
  return zb::testing::returns_in_time([watch, on_helper] {
    watch->caller = std::this_thread::get_id();
    const auto body = [watch, on_helper](std::size_t) {
      if (watch->returned) watch->started_late = true;
      ++watch->in_body;
      struct Leave {
        Watch& w;
        ~Leave() { --w.in_body; }
      } leave{*watch};
      const bool helper = std::this_thread::get_id() != watch->caller;
      if (helper) watch->helper_entered = true;
      if (helper == on_helper) {
        // The other side is inside a body of its own before this one throws.
        if (!on_helper) {
          EXPECT_TRUE(zb::testing::eventually([&] { return watch->helper_entered.load(); }));
        }
        watch->thrown = true;
        throw std::runtime_error(on_helper ? "helper failed" : "caller failed");
      }
      EXPECT_TRUE(zb::testing::eventually([&] { return watch->thrown.load(); }));
    };
    std::string what = "nothing thrown";
    try {
      ParallelLoop::run(1000, 3, body, [](std::size_t) { return true; });
    } catch (const std::exception& e) {
      what = e.what();
    }
    watch->returned = true;
    return what;
  });
}

// A body that throws, on any thread, ends the whole loop with that exception
// once every body has left, so nothing outlives the caller's data.
TEST(ParallelLoop, AThrowingBodyEndsTheLoopOnlyOnceEveryBodyHasLeft) {
  struct Case {
    const char* name;
    bool on_helper;
    const char* what;
  } cases[] = {{"thrown on the calling thread", false, "caller failed"},
               {"thrown on a helper", true, "helper failed"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto watch = std::make_shared<Watch>();
    EXPECT_EQ(run_throwing(watch, c.on_helper), c.what);
    EXPECT_EQ(watch->in_body.load(), 0);
    EXPECT_FALSE(watch->started_late.load());
  }
}

// A slot is one thread's at a time: what a body keeps in it from one index
// to the next (a walk of folders) is never used by two threads at once. The
// calling thread runs in slot 0, and every index runs once.
TEST(ParallelLoop, EachSlotIsOneThreadsAtATime) {
  constexpr unsigned kHelpers = 3;
  constexpr std::size_t kItems = 20000;
  std::array<std::atomic<int>, kHelpers + 1> inside{};
  std::array<std::atomic<std::thread::id>, kHelpers + 1> owner{};
  std::vector<std::atomic<int>> runs(kItems);
  std::atomic<bool> shared{false};
  std::atomic<bool> caller_elsewhere{false};
  const auto caller = std::this_thread::get_id();
  ParallelLoop::run_in_slots(
      kItems, kHelpers,
      [&](std::size_t i, unsigned slot) {
        ASSERT_LE(slot, kHelpers);
        if (inside[slot].fetch_add(1) != 0) shared = true;
        std::thread::id none;
        const auto me = std::this_thread::get_id();
        if (!owner[slot].compare_exchange_strong(none, me) && none != me) shared = true;
        if ((me == caller) != (slot == 0)) caller_elsewhere = true;
        ++runs[i];
        inside[slot].fetch_sub(1);
      },
      [](std::size_t) { return true; });
  EXPECT_FALSE(shared.load());
  EXPECT_FALSE(caller_elsewhere.load());
  for (std::size_t i = 0; i < kItems; ++i) ASSERT_EQ(runs[i].load(), 1) << i;
}

}  // namespace
}  // namespace zb::patch
