/*
 * Exercises a small threading library through its public calls: tasks spawned on two pools, waits
 * that a flag can cut short, races, timers, a one-slot channel and two kinds of lock. A typical
 * test sets up shared state, starts a Runtime, spawns lambdas that block on a Signal or flag, then
 * releases them and checks what join or join_for hands back. Blocking calls that might hang are
 * mostly bounded by kPatience, so a lost wake-up shows as a failed check. Timing checks compare
 * against scheduled instants or lower bounds, which a slow machine cannot upset.
 */
#include "common/task.hpp"
#include "common/task_sync.hpp"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <atomic>
#include <filesystem>
#include <memory>
#include <stdexcept>
#include <string>
#include <system_error>
#include <thread>
#include <type_traits>
#include <vector>

namespace zb::common {
namespace {

using namespace std::chrono_literals;

// Upper bound for anything that should happen "at once"; only a hang or a
// missed wake-up exceeds it.
constexpr auto kPatience = 10s;

// Linux lists one entry per live thread of the process here, the caller included, so the number
// only means something against an earlier count.
std::size_t thread_count() {
  std::size_t n = 0;
  for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator("/proc/self/task")) ++n;
  return n;
}

// Polls for conditions that give no wake-up. The deadline is looked at only after a failed check,
// so the check runs at least once and a late success still counts.
bool eventually(const std::function<bool()>& check) {
  const auto until = Clock::now() + kPatience;
  while (!check()) {
    if (Clock::now() > until) return false;
    sleep_for(10ms);
  }
  return true;
}

// Tasks refer to state declared before the Runtime, which joins them first.
// ReleaseOnExit, declared after it, sets its signals and flags when the test
// leaves, so a failed check never leaves a task waiting and shutdown hanging.
struct ReleaseOnExit {
  // Held as copies. That works because copies of a Signal share one state: setting a copy here
  // wakes a task waiting on the test's own.
  std::vector<Signal> signals;
  std::vector<CancelFlag> flags = {};
  ~ReleaseOnExit() {
    for (const auto& s : signals) s.set();
    for (const auto& f : flags) f.set();
  }
};

// --- task outcomes -------------------------------------------------------

TEST(TaskOutcome, JoinGivesTheBodysValue) {
  Runtime rt;
  auto number = spawn(rt.commands(), [] { return 42; });
  auto nothing = spawn(rt.blocking(), [] {});
  // A move-only result: join has to move the value out of the task, and a copy anywhere on the way
  // would not compile.
  auto owned = spawn(rt.commands(), [] { return std::make_unique<std::string>("moved out"); });
  EXPECT_EQ(number.join(), 42);
  EXPECT_TRUE(nothing.join().has_value());
  auto p = owned.join();
  ASSERT_TRUE(p.has_value());
  EXPECT_EQ(**p, "moved out");
  EXPECT_NE(number.id(), nothing.id());
}

// Message text appears in quoted, escaped form, so a newline in the exception shows as a backslash
// and an n. A thrown value that is neither an exception nor a string, such as 7, leaves the
// message part out.
TEST(TaskOutcome, PanicIsReportedWithItsMessage) {
  struct Case {
    std::function<void()> body;
    std::string text;  // {} is the task id
  } cases[] = {
      {[] { throw std::runtime_error("disk \"full\"\n"); },
       R"(task {} panicked with message "disk \"full\"\n")"},
      {[] { throw std::string("queue lock"); }, R"(task {} panicked with message "queue lock")"},
      {[] { throw "plain"; }, R"(task {} panicked with message "plain")"},
      {[] { throw 7; }, "task {} panicked"},
  };
  Runtime rt;
  for (const auto& c : cases) {
    auto h = spawn(rt.commands(), c.body);
    auto outcome = h.join();
    ASSERT_FALSE(outcome.has_value()) << c.text;
    EXPECT_TRUE(outcome.error().is_panic());
    EXPECT_EQ(outcome.error().task_id, h.id());
    EXPECT_EQ(outcome.error().text(), fmt::format(fmt::runtime(c.text), h.id()));
  }
}

TEST(TaskOutcome, CapturesAreGoneBeforeTheOutcomeIsSeen) {
  // A joiner may free what a task's captures point to as soon as join returns.
  struct SlowToDie {
    // Null once moved from, so of all the copies made by moving the lambda around, only the final
    // one clears the flag.
    std::shared_ptr<std::atomic<bool>> alive;
    ~SlowToDie() {
      if (!alive) return;
      // Widens the window: if the outcome were published before the captures were destroyed, join
      // would return while the flag is still true.
      sleep_for(50ms);
      *alive = false;
    }
    SlowToDie(std::shared_ptr<std::atomic<bool>> a) : alive(std::move(a)) {}
    SlowToDie(SlowToDie&& o) noexcept = default;
  };
  Runtime rt;
  auto alive = std::make_shared<std::atomic<bool>>(true);
  auto h = spawn(rt.commands(), [guard = SlowToDie(alive)] { return 1; });
  EXPECT_EQ(h.join(), 1);
  EXPECT_FALSE(*alive);
}

TEST(TaskOutcome, OnlyOneHandleOwnsAnOutcome) {
  // A copy could take the outcome a second time and find nothing.
  static_assert(!std::is_copy_constructible_v<TaskHandle<int>>);
  static_assert(!std::is_copy_assignable_v<TaskHandle<int>>);
  static_assert(std::is_nothrow_move_constructible_v<TaskHandle<int>>);
  static_assert(std::is_nothrow_move_assignable_v<TaskHandle<int>>);

  Signal replaced_ran;
  Runtime rt;
  auto kept = spawn(rt.commands(), [] { return 1; });
  // Captures the signal by value, since this task is detached below and no handle is left to wait
  // for it.
  auto replaced = spawn(rt.commands(), [replaced_ran] {
    replaced_ran.set();
    return 2;
  });
  // Saved first, because kept is moved from on the next line.
  const auto id = kept.id();
  replaced = std::move(kept);  // detaches the task it held, which still runs
  std::vector<TaskHandle<int>> held;
  held.push_back(std::move(replaced));
  EXPECT_EQ(held[0].id(), id);
  EXPECT_EQ(held[0].join(), 1);
  // Shows that assigning over a handle lets its task go on rather than dropping it.
  EXPECT_TRUE(wait_for(replaced_ran, kPatience));
}

// --- pools and shutdown --------------------------------------------------

TEST(Pools, ATaskNoThreadCanRunIsCancelledButOneBehindABusyThreadWaits) {
  // Starts fail while `fail` is set, as when the system has no thread left.
  std::atomic<bool> fail{true};
  // Stands in for thread creation in both pools below. It refers to fail, which therefore has to
  // outlive them.
  auto start = [&](std::function<void()> body) {
    if (fail) throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again));
    return std::thread(std::move(body));
  };
  {
    // The task is stranded because start throws, not because of the 0: the pool in the next block
    // takes the same 0 and does run its task.
    Pool empty(0, 10s, start);
    auto stranded = spawn(empty, [] { return 1; });
    auto outcome = stranded.join_for(kPatience);
    ASSERT_TRUE(outcome.has_value()) << "the task never ended";
    ASSERT_FALSE(outcome->has_value());
    EXPECT_EQ(outcome->error().text(), fmt::format("task {} was cancelled", stranded.id()));
  }
  {
    fail = false;
    Signal go;
    Pool pool(0, 10s, start);
    ReleaseOnExit release{{go}};
    auto busy = spawn(pool, [&] {
      wait(go);
      return 1;
    });
    // Has to follow the spawn of busy, whose own thread start must succeed. From here on no new
    // thread can start, so queued can only run on the thread busy gives back.
    fail = true;
    auto queued = spawn(pool, [] { return 2; });
    EXPECT_FALSE(queued.is_finished());  // a cancel would have come at once
    go.set();
    EXPECT_EQ(busy.join(), 1);
    // Two layers: an empty optional would mean the wait timed out, while the Outcome inside tells
    // a value from a failure.
    EXPECT_EQ(queued.join_for(kPatience), std::optional<TaskHandle<int>::Outcome>(2));
  }
}

TEST(Pools, CommandPoolGrowsSoTasksWaitingOnEachOtherFinish) {
  // Task i waits for task i+1, which is spawned after it: a pool with fewer
  // threads than tasks would starve.
  constexpr int kTasks = 64;
  // Sizing the vector builds every Signal separately. Filling it with copies of one would make
  // them share a state, and the first set would release all tasks.
  std::vector<Signal> done(kTasks);
  Runtime rt;
  ReleaseOnExit release{done};
  std::vector<TaskHandle<void>> tasks;
  for (int i = 0; i < kTasks; ++i) {
    tasks.push_back(spawn(rt.commands(), [&done, i] {
      // Task 63 has no successor and does not wait; it sets done[63], which frees task 62, and so
      // on down to task 0. All 64 must therefore be able to hold a thread at once.
      if (i + 1 < kTasks) wait(done[i + 1]);
      done[i].set();
    }));
  }
  for (auto& t : tasks) {
    auto outcome = t.join_for(kPatience);
    ASSERT_TRUE(outcome.has_value()) << "task " << t.id() << " starved";
  }
}

TEST(Pools, BlockingPoolRunsAtMostItsBound) {
  constexpr std::size_t kBound = 3;
  std::mutex m;
  std::condition_variable cv;
  std::size_t inside = 0, most = 0;
  bool bound_reached = false;
  Runtime rt({.blocking_threads = kBound});
  std::vector<TaskHandle<void>> tasks;
  for (int i = 0; i < 12; ++i) {
    tasks.push_back(spawn(rt.blocking(), [&] {
      std::unique_lock lk(m);
      // Records the highest number of tasks ever inside. The plain counters are guarded by m.
      most = std::max(most, ++inside);
      // Stays true once set, so the tasks that come after the first three pass the wait below
      // without stopping.
      if (inside == kBound) bound_reached = true;
      cv.notify_all();
      // The first ones hold their threads until the bound is reached, so the
      // pool must have run that many at once.
      cv.wait_for(lk, kPatience, [&] { return bound_reached; });
      // The mutex is free during the sleep while inside still counts this task, so a fourth task
      // let in by mistake would be seen in most.
      lk.unlock();
      sleep_for(2ms);
      lk.lock();
      --inside;
    }));
  }
  for (auto& t : tasks) ASSERT_TRUE(t.join_for(kPatience).has_value());
  EXPECT_TRUE(bound_reached);
  // Fails both ways: above 3 the bound was broken, below 3 the pool never used all its threads.
  EXPECT_EQ(most, kBound);
}

TEST(Pools, ShutdownCancelsQueuedTasksAndLetsRunningOnesFinish) {
  Signal started, go;
  // With a single thread, running occupies it and queued has to stay in the queue.
  Runtime rt({.blocking_threads = 1});
  ReleaseOnExit release{{go}};
  auto running = spawn(rt.blocking(), [&] {
    started.set();
    wait(go);
    return 1;
  });
  auto queued = spawn(rt.blocking(), [] { return 2; });
  // Without this wait, close could find running still in the queue and cancel it as well.
  ASSERT_TRUE(wait_for(started, kPatience));

  rt.blocking().close();
  // Joined before go is set, so the cancellation has to arrive while the running task still holds
  // the only thread.
  auto cancelled = queued.join_for(kPatience);
  ASSERT_TRUE(cancelled.has_value());
  ASSERT_FALSE(cancelled->has_value());
  EXPECT_TRUE(cancelled->error().is_cancelled());
  EXPECT_EQ(cancelled->error().text(), fmt::format("task {} was cancelled", queued.id()));

  go.set();
  EXPECT_EQ(running.join(), 1);
  rt.shutdown();
  // Spawning after shutdown still returns a handle with its own id; the refusal shows up as a
  // cancelled outcome.
  auto late = spawn(rt.commands(), [] { return 3; });
  auto outcome = late.join();
  ASSERT_FALSE(outcome.has_value());
  EXPECT_EQ(outcome.error().text(), fmt::format("task {} was cancelled", late.id()));
}

TEST(Pools, IdleThreadsRetireAndThePoolKeepsServing) {
  // Taken before the Runtime exists, so getting back to this number also means the Runtime keeps
  // no thread of its own while idle.
  const std::size_t before = thread_count();
  {
    Signal go;
    Runtime rt({.blocking_threads = 2, .keep_alive = 20ms});
    ReleaseOnExit release{{go}};
    std::vector<TaskHandle<void>> tasks;
    // Each task blocks on go, so no thread comes free for reuse and the pool has to start several,
    // which then go idle together.
    for (int i = 0; i < 8; ++i) tasks.push_back(spawn(rt.commands(), [&] { wait(go); }));
    go.set();
    for (auto& t : tasks) ASSERT_TRUE(t.join_for(kPatience).has_value());
    EXPECT_TRUE(eventually([&] { return thread_count() == before; })) << "idle threads did not retire";

    // A retired thread must not be counted as idle: the next task needs a new one.
    auto after = spawn(rt.commands(), [] { return 5; });
    auto outcome = after.join_for(kPatience);
    ASSERT_TRUE(outcome.has_value());
    EXPECT_EQ(*outcome, 5);
    auto blocking = spawn(rt.blocking(), [] { return 6; });
    EXPECT_EQ(blocking.join_for(kPatience), 6);
    // Retired again before shutdown, which must still join them.
    EXPECT_TRUE(eventually([&] { return thread_count() == before; }));
  }
  EXPECT_TRUE(eventually([&] { return thread_count() == before; })) << "a thread outlived its runtime";
}

TEST(Pools, TasksFindTheirRuntime) {
  Runtime rt;
  // This thread owns a Runtime but does not run on one of its pools, so it finds none.
  EXPECT_EQ(current_runtime(), nullptr);
  auto h = spawn(rt.commands(), [&] {
    Runtime* mine = current_runtime();
    if (mine != &rt) return -1;
    // Each failure has its own number: -1 for a wrong runtime, -2 for a failed inner task. The
    // command thread blocks in join while the inner task runs on the other pool.
    return spawn(mine->blocking(), [] { return 9; }).join().value_or(-2);
  });
  EXPECT_EQ(h.join(), 9);
}

// --- cancellable waits ---------------------------------------------------

TEST(CancellableWait, AFlagSetDuringAWaitEndsItAtTheNextTick) {
  struct Case {
    const char* name;
    bool set_stop;  // the second flag instead of the cancel flag
  } cases[] = {{"cancel flag", false}, {"stop flag", true}};
  Runtime rt;
  for (const auto& c : cases) {
    CancelFlag cancel, stop;
    auto stopped = [&] { return cancel.is_set() || stop.is_set(); };
    const auto start = Clock::now();
    // The first tick is one period away, so the entry check sees both flags clear and the wait
    // really begins.
    Interval ticks(start + kCancelCheckPeriod, kCancelCheckPeriod);
    TimePoint set_by{};
    // Refers to locals declared after the Runtime, which would be destroyed before it. The join
    // below, inside the same iteration, is what keeps those references valid.
    auto setter = spawn(rt.commands(), [&] {
      sleep_for(150ms);
      (c.set_stop ? stop : cancel).set();
      // A plain variable: the join orders this write before the test thread reads it.
      set_by = Clock::now();
    });
    auto r = until_cancelled_with(stopped, Sleep(60s), ticks);
    const auto took = Clock::now() - start;
    ASSERT_TRUE(setter.join().has_value()) << "the helper task failed";
    EXPECT_EQ(r, std::unexpected(Cancelled{})) << c.name;
    EXPECT_GE(took, 150ms) << c.name;
    // The tick that ended the wait: the first one due after the flag was set
    // at the latest. An earlier one taken late may have seen it too, but a
    // thread held up for any time never makes it a later one.
    const TimePoint ended_at = ticks.next_tick() - kCancelCheckPeriod;
    // With a 100 ms period and the flag set at 150 ms, the tick at 200 ms ends the wait and
    // next_tick is 300 ms, so ended_at is 200 ms and the difference is 50 ms.
    EXPECT_LT(ended_at - set_by, kCancelCheckPeriod) << c.name;
  }
}

TEST(CancellableWait, AFlagAlreadySetWinsOverAFinishedWork) {
  Runtime rt;
  CancelFlag cancel;
  cancel.set();
  auto h = spawn(rt.commands(), [] { return 1; });
  // Waits until the task is finished without taking its outcome, so flag and work are both ready
  // when until_cancelled starts.
  ASSERT_TRUE(wait_for(h, kPatience));
  auto r = until_cancelled(cancel, h);
  EXPECT_FALSE(r.has_value());
  EXPECT_EQ(h.join(), 1);  // not taken by the cancelled wait
}

TEST(CancellableWait, AWorkReadyAtADueTickWinsOverTheFlag) {
  // The stop test holds from its second reading on: the wait passes the
  // entry check and then finds both a due tick and a finished work.
  int readings = 0;
  // False on the first call and true on every later one; readings also tells how often the wait
  // asked.
  auto stopped_after_entry = [&] { return readings++ > 0; };
  const auto first = Clock::now() - 1s;
  Interval overdue(first, kCancelCheckPeriod);
  auto r = until_cancelled_with(stopped_after_entry, Sleep(Clock::now() - 1ms), overdue);
  EXPECT_TRUE(r.has_value());
  // Only the entry check read the stop test. The finished work was found before a tick led to a
  // second reading.
  EXPECT_EQ(readings, 1);

  EXPECT_EQ(overdue.next_tick() - first, 0ms) << "the finished work was taken without a tick";

  readings = 0;
  // Now the work is not ready, so the overdue tick is taken and the second reading ends the wait.
  auto cancelled = until_cancelled_with(stopped_after_entry, Sleep(60s), overdue);
  EXPECT_FALSE(cancelled.has_value());
  EXPECT_EQ(readings, 2);
  EXPECT_EQ(overdue.next_tick() - first, kCancelCheckPeriod) << "ended at the first tick it took";
}

TEST(CancellableWait, ATaskOrATickSamplesEveryPeriodWhileItRuns) {
  // The progress pattern: first sample at once, one per 100 ms, then the end.
  // The task ends once four samples were taken, so that no delay of either
  // thread leaves fewer.
  Runtime rt;
  Signal sampled;
  ReleaseOnExit release{{sampled}};
  auto task = spawn(rt.blocking(), [sampled] {
    wait(sampled);
    return 3;
  });
  const auto start = Clock::now();
  Interval ticks(start, kCancelCheckPeriod);
  std::vector<TimePoint> due, taken;
  // race returns the index of the ready argument, here 1 for ticks, and leaves the tick in place
  // for take to consume. On a tie it picks at random, so a few more samples may follow after the
  // task has ended.
  while (race(task, ticks) == 1) {
    due.push_back(ticks.take());
    taken.push_back(Clock::now());
    if (due.size() == 4) sampled.set();
  }
  EXPECT_EQ(task.join(), 3);
  ASSERT_GE(due.size(), 4u);
  // One sample a tick, each on the schedule and none before its tick.
  for (std::size_t k = 0; k < due.size(); ++k) {
    // take returns the scheduled instant, not the time of the call: sample 3 is due at exactly
    // start plus three periods, however late it was taken.
    EXPECT_EQ(due[k] - start, static_cast<int>(k) * kCancelCheckPeriod) << k;
    EXPECT_GE(taken[k] - due[k], 0ms) << k;
  }
}

// --- races ---------------------------------------------------------------

TEST(Race, TakesWhicheverIsReadyAndChoosesAtRandomOnATie) {
  Signal a, b;
  // Neither signal is set yet, so only the deadline can end this race, and it does so with an
  // empty result.
  EXPECT_EQ(race_until(a, b, Clock::now() + 20ms), std::nullopt);
  b.set();
  EXPECT_EQ(race(a, b), 1);
  a.set();
  bool seen[2] = {false, false};
  // Racing does not use a signal up, so both stay ready through all 200 rounds. With an even
  // choice, one side missing every time is practically impossible.
  for (int i = 0; i < 200; ++i) seen[race(a, b)] = true;
  EXPECT_TRUE(seen[0] && seen[1]);
}

TEST(Race, ASignalFromAnotherThreadWakesTheRace) {
  Runtime rt;
  // A wake-up is lost only if the set falls into a narrow gap between checking and going to sleep,
  // hence the many rounds.
  for (int i = 0; i < 500; ++i) {
    Signal cancel;
    Sleep never(1h);
    auto setter = spawn(rt.commands(), [cancel] { cancel.set(); });
    ASSERT_EQ(race_until(never, cancel, Clock::now() + kPatience), std::optional(1)) << "lost wake-up";
    EXPECT_TRUE(setter.join().has_value()) << "the helper task failed";
  }
}

// --- one-shot signals ----------------------------------------------------

TEST(OneShotSignal, SettingItWakesEveryWaiter) {
  Signal signal;
  Runtime rt;
  ReleaseOnExit release{{signal}};
  std::vector<TaskHandle<bool>> waiters;
  for (int i = 0; i < 16; ++i) {
    waiters.push_back(spawn(rt.commands(), [signal] { return wait_for(signal, kPatience); }));
  }
  // Gives the waiters time to block, so that the set has to wake them. One that starts late finds
  // the signal already set and passes too.
  sleep_for(20ms);
  signal.set();
  for (auto& w : waiters) {
    auto outcome = w.join_for(kPatience);
    ASSERT_TRUE(outcome.has_value());
    EXPECT_EQ(*outcome, true);
  }
}

TEST(OneShotSignal, DroppingTheSenderFiresItButMovingItDoesNot) {
  // Kept on the heap so that the moved-from sender can be destroyed at a chosen point, while the
  // signal must stay unset.
  auto sender = std::make_unique<SignalSender>();
  Signal received = sender->signal();
  SignalSender moved = std::move(*sender);
  sender.reset();
  EXPECT_FALSE(received.is_set());

  Runtime rt;
  auto waiter = spawn(rt.commands(), [received] { return wait_for(received, kPatience); });
  { SignalSender gone = std::move(moved); }
  EXPECT_EQ(waiter.join(), true);
}

// --- intervals -----------------------------------------------------------

TEST(IntervalTimer, FirstTickIsAtTheChosenInstant) {
  const Interval later(Clock::now() + 1h, 50ms);
  EXPECT_FALSE(later.is_ready());

  const auto first = Clock::now() + 150ms;
  Interval interval(first, 50ms);
  // tick blocks until the instant is reached, then returns the scheduled time rather than the time
  // it woke up.
  EXPECT_EQ(interval.tick(), first);
  EXPECT_GE(Clock::now(), first);
  EXPECT_EQ(interval.next_tick(), first + 50ms);
}

TEST(IntervalTimer, MissedTicksComeBackToBackOnTheOriginalSchedule) {
  const auto start = Clock::now();
  constexpr auto kPeriod = 20ms;
  Interval interval(start, kPeriod);
  sleep_for(110ms);
  int k = 0;
  // Each take moves the schedule on by one period only, so after 110 ms the ticks at 0, 20, 40,
  // 60, 80 and 100 ms come out one by one. A longer sleep just adds more.
  while (interval.is_ready()) {
    EXPECT_EQ(interval.take(), start + k * kPeriod);
    ++k;
  }
  EXPECT_GE(k, 6);  // 0, 20, ..., 100 ms were all due
  const auto next = start + k * kPeriod;
  // Catching up does not shift the schedule: after six ticks the next one is at 120 ms, not 20 ms
  // after the last take.
  EXPECT_EQ(interval.tick(), next);
  EXPECT_GE(Clock::now(), next);
}

// --- one-slot channel ----------------------------------------------------

TEST(OneSlotChannel, AFullSlotRefusesAndKeepsTheFirstValue) {
  auto [tx, rx] = make_channel<int>();
  Sender<int> other = tx;
  EXPECT_TRUE(tx.try_send(1));
  EXPECT_FALSE(other.try_send(2));
  EXPECT_EQ(rx.recv(), 1);
  EXPECT_TRUE(other.try_send(3));
  EXPECT_EQ(rx.recv(), 3);
  // Both senders are still alive, so an empty slot ends in a timeout and not in closure.
  EXPECT_EQ(rx.recv_for(30ms), std::unexpected(RecvError::kTimedOut));
}

TEST(OneSlotChannel, ClosesWhenEverySenderIsGoneAndTheSlotIsEmpty) {
  auto [tx, rx] = make_channel<std::string>();
  {
    Sender<std::string> copy = tx;
    // A moved-from sender no longer counts. After this block tx is still in scope, yet the channel
    // has no sender left.
    Sender<std::string> moved = std::move(tx);
    EXPECT_TRUE(copy.try_send("last"));
  }
  // The value outlives its senders: it is delivered first, and only the next receive reports
  // closure.
  EXPECT_EQ(rx.recv(), "last");
  EXPECT_EQ(rx.recv(), std::unexpected(RecvError::kClosed));
}

TEST(OneSlotChannel, NobodyReceivingRefusesSends) {
  auto [tx, rx] = make_channel<int>();
  { Receiver<int> gone = std::move(rx); }
  EXPECT_FALSE(tx.try_send(1));
}

TEST(OneSlotChannel, AReceiverReplacedByAssignmentClosesItsOldChannel) {
  using Value = std::shared_ptr<int>;
  auto [empty_tx, rx] = make_channel<Value>();
  auto [full_tx, full_rx] = make_channel<Value>();
  auto [new_tx, new_rx] = make_channel<Value>();
  auto value = std::make_shared<int>(1);
  // Watches the value without owning it. After the send moves the pointer, the slot is the only
  // owner, so expiry shows that the slot was emptied.
  const std::weak_ptr<int> in_slot = value;
  ASSERT_TRUE(full_tx.try_send(std::move(value)));

  // The first assignment drops a channel with an empty slot, the second one a channel whose slot
  // is full; the value in it must die right then, although full_tx is still alive.
  rx = std::move(full_rx);
  EXPECT_FALSE(empty_tx.try_send(std::make_shared<int>(2))) << "a send into a channel nobody receives";
  rx = std::move(new_rx);
  EXPECT_TRUE(in_slot.expired()) << "the value left in the replaced channel lives on";
  EXPECT_FALSE(full_tx.try_send(std::make_shared<int>(3)));
  ASSERT_TRUE(new_tx.try_send(std::make_shared<int>(4)));
  EXPECT_EQ(*rx.recv().value(), 4);
}

TEST(OneSlotChannel, AReceiveEndsByValueClosureOrCancel) {
  Runtime rt;
  {
    auto [tx, rx] = make_channel<int>();
    CancelFlag cancel;
    auto setter = spawn(rt.commands(), [&] {
      sleep_for(50ms);
      cancel.set();
    });
    // tx stays in scope and sends nothing, so neither a value nor closure can end this receive;
    // only the flag can.
    EXPECT_EQ(until_cancelled(cancel, rx), std::unexpected(Cancelled{}));
    EXPECT_TRUE(setter.join().has_value()) << "the helper task failed";
  }
  {
    auto [tx, rx] = make_channel<int>();
    // The task owns the only sender. It has to be mutable so that the body can move the sender out
    // and destroy it after the sleep.
    auto closer = spawn(rt.commands(), [tx = std::move(tx)]() mutable {
      sleep_for(20ms);
      Sender<int> gone = std::move(tx);
    });
    EXPECT_EQ(rx.recv_for(kPatience), std::unexpected(RecvError::kClosed));
    EXPECT_TRUE(closer.join().has_value()) << "the helper task failed";
  }
}

TEST(OneSlotChannel, PingPongAcrossThreadsLosesNoWakeUp) {
  Runtime rt;
  auto [to_echo, echo_in] = make_channel<int>();
  auto [echo_out, back] = make_channel<int>();
  auto echo = spawn(rt.commands(), [in = std::move(echo_in), out = std::move(echo_out)]() mutable {
    // Any receive error ends the loop, so the task finishes once the test drops its sender.
    while (auto v = in.recv_for(kPatience)) {
      if (!out.try_send(*v)) return false;
    }
    return true;
  });
  // Each number is received back before the next is sent, so both slots are empty at every send
  // and a refusal would be a real failure.
  for (int i = 0; i < 2000; ++i) {
    ASSERT_TRUE(to_echo.try_send(i));
    ASSERT_EQ(back.recv_for(kPatience), i);
  }
  { Sender<int> done = std::move(to_echo); }
  EXPECT_EQ(echo.join(), true);
}

// --- asynchronous mutex --------------------------------------------------

TEST(AsyncLock, SerialisesHolders) {
  AsyncMutex<int> session(0);
  // Atomic because the overlap they look for would itself mean access from two threads at once.
  std::atomic<int> inside{0}, most{0};
  Runtime rt;
  std::vector<TaskHandle<void>> tasks;
  for (int t = 0; t < 16; ++t) {
    tasks.push_back(spawn(rt.commands(), [&] {
      for (int i = 0; i < 50; ++i) {
        auto held = session.lock();
        most = std::max(most.load(), ++inside);
        const int seen = *held;
        // Invites another thread in between the read and the write, where a second holder would
        // cause a lost update.
        std::this_thread::yield();
        *held = seen + 1;  // lost updates if two hold it at once
        --inside;
      }
    }));
  }
  for (auto& t : tasks) ASSERT_TRUE(t.join_for(kPatience).has_value());
  EXPECT_EQ(*session.lock(), 16 * 50);
  EXPECT_EQ(most, 1);
}

TEST(AsyncLock, ServesRequestsInTheOrderTheyWereMade) {
  AsyncMutex<int> session;
  // An optional, so that the lock can be released at a chosen line with reset.
  auto holder = std::make_optional(session.lock());
  auto first = session.request();
  auto second = session.request();
  EXPECT_FALSE(session.try_lock().has_value());
  holder.reset();
  EXPECT_FALSE(second.is_ready());
  // Releasing hands the lock to the oldest request even before its guard is taken, so try_lock
  // cannot slip in ahead. Only once the guard taken from first is destroyed does second become
  // ready.
  EXPECT_FALSE(session.try_lock().has_value());  // someone is waiting
  ASSERT_TRUE(first.is_ready());
  { auto g = first.take(); }
  EXPECT_TRUE(second.is_ready());
}

TEST(AsyncLock, AGivenUpRequestDoesNotHoldUpTheLine) {
  AsyncMutex<int> session;
  auto holder = std::make_optional(session.lock());
  CancelFlag cancel, give_up;
  Runtime rt;
  // No signals here, only the flag: it ends the task's wait if the request ahead of it should
  // block the line.
  ReleaseOnExit release{{}, {give_up}};
  auto setter = spawn(rt.commands(), [&] {
    sleep_for(30ms);
    cancel.set();
  });
  // Filled inside the block but joined after it, once the request ahead is gone.
  std::optional<TaskHandle<bool>> behind;
  {
    // Queued ahead of the task, then given up through a cancel.
    auto ahead = session.request();
    behind.emplace(spawn(rt.commands(), [&] {
      return until_cancelled(give_up, session.request()).has_value();
    }));
    EXPECT_EQ(until_cancelled(cancel, ahead), std::unexpected(Cancelled{}));
  }
  EXPECT_TRUE(setter.join().has_value()) << "the helper task failed";
  // Released only after ahead was destroyed at the end of the block, so the lock has to go past
  // the abandoned place to the task.
  holder.reset();
  auto outcome = behind->join_for(kPatience);
  ASSERT_TRUE(outcome.has_value()) << "the abandoned request blocked the line";
  EXPECT_EQ(*outcome, true);
}

// --- named blocking locks ------------------------------------------------

TEST(NamedLock, AFailureWhileHeldPoisonsItUnderItsName) {
  NamedMutex<std::vector<int>> queue("queue lock", {1, 2, 3});
  Runtime rt;
  {
    auto g = queue.lock();
    ASSERT_TRUE(g.has_value());
    (*g)->pop_back();
  }
  EXPECT_EQ(queue.lock().value()->size(), 2u);  // a normal holder leaves it usable

  auto failing = spawn(rt.commands(), [&] {
    auto g = queue.lock();
    // The guard is still alive when the exception leaves the body, so it is destroyed during
    // unwinding, and that is what poisons the lock.
    if (g) throw std::runtime_error("while holding");
  });
  EXPECT_EQ(failing.join().error().message, "while holding");

  auto worker = spawn(rt.commands(), [&] {
    auto g = queue.lock();
    // Turns the lock error into the panic message, so the name of the lock travels through to the
    // outcome checked below.
    if (!g) throw std::runtime_error(g.error().text());
    return (*g)->size();
  });
  auto outcome = worker.join();
  ASSERT_FALSE(outcome.has_value());
  ASSERT_TRUE(outcome.error().message.has_value());
  EXPECT_TRUE(outcome.error().message->starts_with("queue lock")) << *outcome.error().message;
  // The pattern has no closing quote because the message goes on after the name.
  EXPECT_TRUE(outcome.error().text().starts_with(
      fmt::format(R"(task {} panicked with message "queue lock)", worker.id())));
}

// --- join sets -----------------------------------------------------------

TEST(JoinSetOrder, YieldsTasksAsTheyFinishNotAsTheyStarted) {
  Signal release_first, release_second;
  Runtime rt;
  ReleaseOnExit release{{release_first, release_second}};
  JoinSet<int> workers;
  workers.spawn(rt.commands(), [&] {
    wait(release_first);
    return 0;
  });
  // The return type is written out because a body that only throws would be deduced as void. spawn
  // returns the task's id, needed later since join_next does not say which task ended.
  const auto panicking = workers.spawn(rt.commands(), [&]() -> int {
    wait(release_second);
    throw std::runtime_error("worker died");
  });
  workers.spawn(rt.commands(), [] { return 2; });

  // The other two are blocked on their signals, so only the task started last can finish now.
  EXPECT_EQ(workers.join_next(), std::optional<JoinSet<int>::Outcome>(2));
  release_first.set();
  EXPECT_EQ(workers.join_next(), std::optional<JoinSet<int>::Outcome>(0));
  release_second.set();
  auto last = workers.join_next();
  ASSERT_TRUE(last.has_value());
  ASSERT_FALSE(last->has_value());
  EXPECT_EQ(last->error().text(), fmt::format(R"(task {} panicked with message "worker died")", panicking));
  EXPECT_TRUE(workers.empty());
  // An empty set answers at once with an empty optional instead of waiting.
  EXPECT_FALSE(workers.join_next().has_value());
}

}  // namespace
}  // namespace zb::common
