#include "zb-patch/progress.hpp"

#include <atomic>
#include <cstdint>
#include <iterator>
#include <memory>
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
  std::vector<common::TimePoint> at;
  const auto before = common::Clock::now();
  // The task ends after the third report, however late either thread runs.
  auto outcome = await_with_progress(task, PatchPhase::downloading, ProgressCounter::shared(done),
                                     ProgressCounter::fixed(100), [&](Progress p) {
                                       seen.push_back(p);
                                       at.push_back(common::Clock::now());
                                       if (seen.size() == 3) finish.set();
                                     });
  ASSERT_TRUE(outcome);
  EXPECT_EQ(*outcome, 7);
  ASSERT_GE(seen.size(), 4u) << "three while the task ran, one at the end";
  // The reports before the end come one a tick from the start, none early.
  for (std::size_t k = 0; k + 1 < at.size(); ++k) {
    EXPECT_GE(at[k] - before, static_cast<int>(k) * common::kCancelCheckPeriod) << k;
  }
  EXPECT_EQ(seen.back(), (Progress{PatchPhase::downloading, 100, 100}));
  for (const auto& p : seen) EXPECT_LE(p.done, p.total);
}

// The ticks a run's timer has given since `first`.
std::int64_t ticks_taken(const common::Interval& timer, common::TimePoint first) {
  return (timer.next_tick() - first) / common::kCancelCheckPeriod;
}

TEST(AwaitWithProgress, AFailedTaskStillGetsItsEndReport) {
  common::Runtime rt;
  auto task = common::spawn(rt.blocking(), []() -> int { throw std::runtime_error("disk on fire"); });
  const auto first = common::Clock::now();
  common::Interval timer(first, common::kCancelCheckPeriod);
  std::vector<Progress> seen;
  auto outcome = await_with_progress(task, PatchPhase::building, ProgressCounter::fixed(0),
                                     ProgressCounter::fixed(0), [&](Progress p) { seen.push_back(p); }, timer);
  ASSERT_FALSE(outcome);
  EXPECT_TRUE(outcome.error().is_panic());
  // One report for each tick taken before the failure was seen, and the end.
  EXPECT_EQ(std::ssize(seen), ticks_taken(timer, first) + 1);
  EXPECT_EQ(seen.back(), (Progress{PatchPhase::building, 0, 0}));
}

TEST(AwaitWithProgress, ASlowSinkGetsTheMissedTicksBackToBack) {
  common::Runtime rt;
  common::Signal finish;
  auto task = common::spawn(rt.blocking(), [finish] { finish.take(); });
  const auto first = common::Clock::now();
  common::Interval timer(first, common::kCancelCheckPeriod);
  std::vector<common::TimePoint> due;  // the tick last taken, at each report
  auto outcome = await_with_progress(task, PatchPhase::scanning, ProgressCounter::fixed(0),
                                     ProgressCounter::fixed(0), [&](Progress) {
                                       due.push_back(timer.next_tick() - common::kCancelCheckPeriod);
                                       if (due.size() == 1) std::this_thread::sleep_for(450ms);
                                       if (due.size() == 6) finish.set();
                                     }, timer);
  ASSERT_TRUE(outcome);
  EXPECT_EQ(std::ssize(due), ticks_taken(timer, first) + 1) << "a report a tick, and the end";
  // Ticks 1 to 4 were due while the first report slept: each still has its
  // report, on the schedule of the first tick, neither skipped nor moved.
  ASSERT_GT(due.size(), 6u);
  for (std::size_t k = 0; k < 6; ++k) {
    EXPECT_EQ(due[k] - first, static_cast<int>(k) * common::kCancelCheckPeriod) << k;
  }
}

}  // namespace
}  // namespace zb::patch
