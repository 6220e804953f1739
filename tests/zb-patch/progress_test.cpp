#include "zb-patch/progress.hpp"

#include <stdexcept>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "zb-patch/summary.hpp"

namespace zb::patch {
namespace {

using namespace std::chrono_literals;

TEST(ProgressText, KeysInTheirFixedOrder) {
  EXPECT_EQ(to_json(Progress{PatchPhase::downloading, 5, 9}), R"({"phase":"downloading","done":5,"total":9})");
  EXPECT_EQ(phase_text(PatchPhase::finalizing), "finalizing");
  EXPECT_EQ(to_json(PatchSummary{"1.2.0", 3, 2, 1, 4, 5000, 600}),
            R"({"version":"1.2.0","files_checked":3,"files_rebuilt":2,"files_removed":1,)"
            R"("chunks_downloaded":4,"bytes_downloaded":5000,"bytes_reused":600})");
}

TEST(AwaitWithProgress, ReportsAtOnceThenEveryTickThenOnceAtTheEndClampedToTotal) {
  common::Runtime rt;
  auto done = std::make_shared<std::atomic<std::uint64_t>>(0);
  common::Signal finish;
  auto task = common::spawn(rt.blocking(), [done, finish] {
    done->store(50);
    finish.take();
    done->store(500);  // more than the total, as a download may receive
    return 7;
  });
  std::vector<Progress> seen;
  std::thread ender([&] {
    std::this_thread::sleep_for(350ms);
    finish.set();
  });
  auto outcome = await_with_progress(task, PatchPhase::downloading, ProgressCounter::shared(done),
                                     ProgressCounter::fixed(100), [&](Progress p) { seen.push_back(p); });
  ender.join();
  ASSERT_TRUE(outcome);
  EXPECT_EQ(*outcome, 7);
  ASSERT_GE(seen.size(), 3u);
  EXPECT_LE(seen.size(), 6u);
  EXPECT_EQ(seen.back(), (Progress{PatchPhase::downloading, 100, 100}));
  for (const auto& p : seen) EXPECT_LE(p.done, p.total);
}

TEST(AwaitWithProgress, AFailedTaskStillGetsItsEndReport) {
  common::Runtime rt;
  auto task = common::spawn(rt.blocking(), []() -> int { throw std::runtime_error("disk on fire"); });
  std::vector<Progress> seen;
  auto outcome = await_with_progress(task, PatchPhase::building, ProgressCounter::fixed(0),
                                     ProgressCounter::fixed(0), [&](Progress p) { seen.push_back(p); });
  ASSERT_FALSE(outcome);
  EXPECT_TRUE(outcome.error().is_panic());
  ASSERT_GE(seen.size(), 1u);
  EXPECT_LE(seen.size(), 2u) << "the end report, maybe after the first tick";
  EXPECT_EQ(seen.back(), (Progress{PatchPhase::building, 0, 0}));
}

TEST(AwaitWithProgress, ASlowSinkGetsTheMissedTicksBackToBack) {
  common::Runtime rt;
  common::Signal finish;
  auto task = common::spawn(rt.blocking(), [finish] { finish.take(); });
  std::vector<common::TimePoint> at;
  auto outcome = await_with_progress(task, PatchPhase::scanning, ProgressCounter::fixed(0),
                                     ProgressCounter::fixed(0), [&](Progress) {
                                       at.push_back(common::Clock::now());
                                       if (at.size() == 1) std::this_thread::sleep_for(450ms);
                                       if (at.size() == 6) finish.set();
                                     });
  ASSERT_TRUE(outcome);
  ASSERT_GE(at.size(), 6u);
  // Ticks 2 to 5 were due while the first report slept: no pause between them.
  EXPECT_LT(at[4] - at[1], 50ms);
}

}  // namespace
}  // namespace zb::patch
