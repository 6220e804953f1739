#pragma once
// A small task runtime on plain threads.
//
// Tasks are functions run on the threads of a `Pool`. A `Runtime` owns two:
// the command pool, which grows on demand (a waiting task keeps its thread, so
// a fixed pool could starve) and retires threads that stay idle, and the
// bounded blocking pool for file work. `spawn` gives a `TaskHandle` whose
// outcome is the function's value or a `TaskFailure`: the body threw (a panic,
// with its message when it carried one), or the runtime shut down before the
// task started, or its pool had no thread and could start none (cancelled).
//
// Guarantees:
// - Every spawned task ends with exactly one outcome; a throwing body never
//   escapes its thread.
// - A task's function and its captures are destroyed before its outcome is
//   published, so a joiner may free what they referred to.
// - Shutdown cancels queued tasks, waits for running ones and joins every
//   thread the pools started; tasks spawned afterwards are cancelled at once.
// - Waits block their thread. Every wait on an `Awaitable` (task handle,
//   signal, sleep, interval, channel receiver, lock request) can have a
//   deadline or be raced against another; `race` checks the two in a random
//   order at each wake-up. Wake-ups are not lost: a target that becomes ready
//   between a check and the sleep wakes the waiter.
// - `until_cancelled` reads its stop test when it starts and at every tick of
//   its interval (every 100 ms by default), and prefers a finished work to a
//   due tick, so a cancel takes effect within one tick.
// - An `Interval` keeps a fixed schedule from its first tick: late ticks are
//   delivered back to back, never skipped, never shifted.
//
// Not guaranteed:
// - A running task is never interrupted. An abandoned work (a dropped handle,
//   a cancelled wait) runs on to its end and its outcome is dropped; a task
//   that waits forever keeps shutdown waiting.
// - Queued tasks start in submission order but may finish in any order.
// - The panic of a task that nobody joins is lost.
//
// Channels and locks between tasks: common/task_sync.hpp.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <concepts>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <exception>
#include <expected>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <type_traits>
#include <utility>
#include <vector>

#include "common/cancelled.hpp"
#include "common/result.hpp"

namespace zb::common {

using Clock = std::chrono::steady_clock;
using TimePoint = Clock::time_point;
using Duration = Clock::duration;

// The tick of cancellable waits.
inline constexpr std::chrono::milliseconds kCancelCheckPeriod{100};

namespace detail {

// One waiting thread; every target it watches wakes it.
class Waker {
 public:
  void wake();
  // Returns once woken since the previous call, or at `until`.
  void sleep_until(TimePoint until);

 private:
  std::mutex m_;
  std::condition_variable cv_;
  bool woken_ = false;
};

// Shared state of a wait target: the mutex that guards it and the wakers
// watching it.
class Notifier {
 public:
  void watch(Waker& w) const;
  void unwatch(Waker& w) const;
  // REQUIRES: m_ held. Waking under m_ keeps a waker alive until unwatch.
  void notify_locked() const;

  mutable std::mutex m_;

 private:
  mutable std::vector<Waker*> watchers_;
};

bool coin_flip();

}  // namespace detail

// Something a thread can wait for. `is_ready` never blocks and, once true,
// stays true until `take`; `deadline` is when it becomes ready by itself
// (timers) or TimePoint::max(); `take` blocks until ready and yields the
// outcome, once.
template <class W>
concept Awaitable = requires(W& w, const W& cw, detail::Waker& k) {
  { cw.is_ready() } -> std::same_as<bool>;
  { cw.deadline() } -> std::same_as<TimePoint>;
  cw.watch(k);
  cw.unwatch(k);
  w.take();
};

template <class W>
using TakeResult = decltype(std::declval<std::remove_cvref_t<W>&>().take());

namespace detail {

// Blocks until `ready()` or `limit`; true when ready. Each watched target
// wakes the wait when it changes, and the wait also wakes at the earliest of
// their deadlines.
template <class Ready, class... W>
bool block_until(TimePoint limit, Ready&& ready, const W&... watched) {
  Waker waker;
  (watched.watch(waker), ...);
  bool ok = false;
  for (;;) {
    if (ready()) {
      ok = true;
      break;
    }
    if (Clock::now() >= limit) break;
    waker.sleep_until(std::min({limit, watched.deadline()...}));
  }
  (watched.unwatch(waker), ...);
  return ok;
}

}  // namespace detail

// True when `w` is ready before `until`.
template <Awaitable W>
bool wait_until(const W& w, TimePoint until) {
  return detail::block_until(until, [&] { return w.is_ready(); }, w);
}

template <Awaitable W>
bool wait_for(const W& w, Duration timeout) {
  return wait_until(w, Clock::now() + timeout);
}

template <Awaitable W>
void wait(const W& w) {
  wait_until(w, TimePoint::max());
}

// Waits for whichever of `a` (0) and `b` (1) is ready first; when both are
// ready at a wake-up, each is chosen with equal chance. Nothing is taken.
// None when `until` passes first.
template <Awaitable A, Awaitable B>
std::optional<int> race_until(const A& a, const B& b, TimePoint until) {
  if (!detail::block_until(until, [&] { return a.is_ready() || b.is_ready(); }, a, b)) {
    return std::nullopt;
  }
  if (detail::coin_flip()) return a.is_ready() ? 0 : 1;
  return b.is_ready() ? 1 : 0;
}

template <Awaitable A, Awaitable B>
int race(const A& a, const B& b) {
  return *race_until(a, b, TimePoint::max());
}

// A shared stop request: copies share one flag, which only goes from clear to
// set. A flag is itself a stop test for `until_cancelled`.
class CancelFlag {
 public:
  CancelFlag() : flag_(std::make_shared<std::atomic<bool>>(false)) {}
  void set() const noexcept { flag_->store(true, std::memory_order_release); }
  bool is_set() const noexcept { return flag_->load(std::memory_order_acquire); }
  bool operator()() const noexcept { return is_set(); }
  // The flag itself, for a request's cancel flags; valid while a copy lives.
  const std::atomic<bool>* get() const noexcept { return flag_.get(); }

 private:
  std::shared_ptr<std::atomic<bool>> flag_;
};

namespace detail {
struct SignalState : Notifier {
  bool set = false;
};
}  // namespace detail

// A one-shot signal: copies share it; once set it stays set and every waiter
// wakes at once.
class Signal {
 public:
  Signal() : s_(std::make_shared<detail::SignalState>()) {}
  void set() const;
  bool is_set() const;

  bool is_ready() const { return is_set(); }
  TimePoint deadline() const { return TimePoint::max(); }
  void watch(detail::Waker& w) const { s_->watch(w); }
  void unwatch(detail::Waker& w) const { s_->unwatch(w); }
  void take() const { wait(*this); }

 private:
  std::shared_ptr<detail::SignalState> s_;
};

// The sending end of a one-shot signal: sets it when told to or when it is
// destroyed, so a dropped sender also ends the waits on its signal.
class SignalSender {
 public:
  SignalSender() = default;
  SignalSender(SignalSender&& other) noexcept : signal_(std::exchange(other.signal_, std::nullopt)) {}
  SignalSender& operator=(SignalSender&& other) noexcept;
  ~SignalSender();
  // REQUIRES: not moved from.
  Signal signal() const { return *signal_; }
  void set() const;

 private:
  std::optional<Signal> signal_ = Signal();
};

// A one-shot sleep as a work for races and cancellable waits:
// until_cancelled(flag, Sleep(d)) is a pause that a cancel cuts short.
class Sleep {
 public:
  explicit Sleep(Duration d) : until_(Clock::now() + d) {}
  explicit Sleep(TimePoint until) : until_(until) {}
  bool is_ready() const { return Clock::now() >= until_; }
  TimePoint deadline() const { return until_; }
  void watch(detail::Waker&) const {}
  void unwatch(detail::Waker&) const {}
  void take() const { std::this_thread::sleep_until(until_); }

 private:
  TimePoint until_;
};

inline void sleep_for(Duration d) { std::this_thread::sleep_for(d); }
inline void sleep_until(TimePoint t) { std::this_thread::sleep_until(t); }

// A repeating timer: ticks at first, first + period, first + 2 period, ...
// A tick taken late does not move the later ones, so missed ticks are due at
// once, one after another. REQUIRES: period > 0.
class Interval {
 public:
  Interval(TimePoint first, Duration period) : next_(first), period_(period) {}
  TimePoint next_tick() const { return next_; }
  // Waits for the next tick and returns its scheduled instant.
  TimePoint tick() {
    std::this_thread::sleep_until(next_);
    return std::exchange(next_, next_ + period_);
  }

  bool is_ready() const { return Clock::now() >= next_; }
  TimePoint deadline() const { return next_; }
  void watch(detail::Waker&) const {}
  void unwatch(detail::Waker&) const {}
  TimePoint take() { return tick(); }

 private:
  TimePoint next_;
  Duration period_;
};

// A cancellable wait ended by its stop test is common::Cancelled (common/cancelled.hpp).

// Waits for `work`: Cancelled at once when `stopped()` holds on entry (the
// work is not taken), otherwise the work's outcome, or Cancelled at the first
// tick of `interval` at which `stopped()` holds. A work ready at the same
// wake-up as a tick wins. The interval is the caller's, so one schedule can
// serve a series of waits.
template <class S, Awaitable W>
  requires std::predicate<S&>
zb::Result<TakeResult<W>, Cancelled> until_cancelled_with(S&& stopped, W&& work, Interval& interval) {
  if (stopped()) return std::unexpected(Cancelled{});
  for (;;) {
    detail::block_until(TimePoint::max(), [&] { return work.is_ready() || interval.is_ready(); }, work,
                        interval);
    if (work.is_ready()) {
      if constexpr (std::is_void_v<TakeResult<W>>) {
        work.take();
        return {};
      } else {
        return work.take();
      }
    }
    interval.take();
    if (stopped()) return std::unexpected(Cancelled{});
  }
}

// The same with an interval of its own, first tick one period from now.
template <class S, Awaitable W>
  requires std::predicate<S&>
zb::Result<TakeResult<W>, Cancelled> until_cancelled(S&& stopped, W&& work) {
  Interval interval(Clock::now() + kCancelCheckPeriod, kCancelCheckPeriod);
  return until_cancelled_with(stopped, work, interval);
}

// Why a task has no value.
struct TaskFailure {
  enum class Kind { kPanicked, kCancelled };
  std::uint64_t task_id = 0;
  Kind kind = Kind::kPanicked;
  // The text a panic carried (an exception's what(), a thrown string).
  std::optional<std::string> message;

  bool is_panic() const { return kind == Kind::kPanicked; }
  bool is_cancelled() const { return kind == Kind::kCancelled; }
  // "task 7 panicked with message \"...\"", "task 7 panicked" or
  // "task 7 was cancelled".
  std::string text() const;
  friend bool operator==(const TaskFailure&, const TaskFailure&) = default;
};

namespace detail {

std::uint64_t next_task_id();
std::uint64_t next_finish_order();
TaskFailure panic_failure(std::uint64_t id, const std::exception_ptr& e);

template <class T>
class TaskState : public Notifier {
 public:
  using Outcome = zb::Result<T, TaskFailure>;
  explicit TaskState(std::uint64_t id) : id_(id) {}
  std::uint64_t id() const { return id_; }
  void finish(Outcome o) {
    std::lock_guard lk(m_);
    outcome_.emplace(std::move(o));
    order_ = next_finish_order();
    notify_locked();
  }
  // 0 while running; otherwise the task's place in the process-wide order of
  // finishing.
  std::uint64_t finish_order() const {
    std::lock_guard lk(m_);
    return order_;
  }
  Outcome take() {
    std::lock_guard lk(m_);
    return std::move(*outcome_);
  }

 private:
  const std::uint64_t id_;
  std::optional<Outcome> outcome_;
  std::uint64_t order_ = 0;
};

template <class T, class F>
zb::Result<T, TaskFailure> run_task(std::uint64_t id, bool run, F& body) {
  if (!run) return std::unexpected(TaskFailure{id, TaskFailure::Kind::kCancelled, std::nullopt});
  try {
    if constexpr (std::is_void_v<T>) {
      body();
      return {};
    } else {
      return body();
    }
  } catch (...) {
    return std::unexpected(panic_failure(id, std::current_exception()));
  }
}

}  // namespace detail

class Runtime;

// Threads that run submitted jobs in submission order. A pool with
// `max_threads` 0 starts a thread whenever no idle one is free; otherwise at
// most `max_threads` run and the rest queue. Threads idle for `keep_alive`
// end. When a thread is needed and none can be started, the job waits for a
// busy thread of the pool; if the pool has none, nothing would ever run it,
// so it is cancelled.
class Pool {
 public:
  // Called with true to run, or false when the pool closed first or had no
  // thread to run it. Must not throw.
  using Job = std::move_only_function<void(bool run)>;
  // Starts a thread running `body`; throws (std::system_error) when the
  // system gives none. Empty means std::thread; tests put a failing one here.
  using StartThread = std::function<std::thread(std::function<void()> body)>;

  explicit Pool(std::size_t max_threads = 0, Duration keep_alive = std::chrono::seconds(10),
                StartThread start_thread = {});
  Pool(const Pool&) = delete;
  Pool& operator=(const Pool&) = delete;
  ~Pool();

  // On a closed pool, or one left without any thread, the job is cancelled
  // here, on the caller's thread.
  void submit(Job job);
  // Refuses new jobs and cancels the queued ones; running jobs go on.
  void close();
  // close(), then waits for running jobs and joins every thread.
  // REQUIRES: not called from a thread of this pool.
  void shutdown();

 private:
  friend class Runtime;
  void work(std::list<std::thread>::iterator self);

  const std::size_t max_threads_;
  const Duration keep_alive_;
  const StartThread start_thread_;
  Runtime* owner_ = nullptr;
  std::mutex m_;
  std::condition_variable cv_;
  std::deque<Job> queue_;
  std::list<std::thread> threads_;  // running or idle
  std::list<std::thread> retired_;  // ended by keep_alive, not yet joined
  std::size_t idle_ = 0;
  bool closed_ = false;
};

// The command pool and the blocking pool of the program.
class Runtime {
 public:
  struct Options {
    std::size_t blocking_threads = 16;
    Duration keep_alive = std::chrono::seconds(10);
  };
  Runtime();
  explicit Runtime(Options options);
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;
  ~Runtime();

  Pool& commands() { return commands_; }
  Pool& blocking() { return blocking_; }
  // Cancels what is queued in both pools, then waits for both.
  // REQUIRES: not called from a thread of either pool.
  void shutdown();

 private:
  Pool commands_;
  Pool blocking_;
};

// The runtime whose pool runs the calling thread; null on other threads.
Runtime* current_runtime();

template <class T>
class JoinSet;

// The handle of a spawned task. Dropping it detaches the task. Move-only:
// the outcome can be taken once, so exactly one handle may own it.
// Every member REQUIRES: not moved from.
template <class T>
class TaskHandle {
 public:
  using Outcome = zb::Result<T, TaskFailure>;

  TaskHandle(TaskHandle&&) noexcept = default;
  TaskHandle& operator=(TaskHandle&&) noexcept = default;
  TaskHandle(const TaskHandle&) = delete;
  TaskHandle& operator=(const TaskHandle&) = delete;

  std::uint64_t id() const { return state_->id(); }
  bool is_finished() const { return state_->finish_order() != 0; }
  // REQUIRES: the outcome not taken yet (join, join_for or take).
  Outcome join() { return take(); }
  // None when the task is still running after `timeout`.
  std::optional<Outcome> join_for(Duration timeout) {
    if (!wait_for(*this, timeout)) return std::nullopt;
    return take();
  }

  bool is_ready() const { return is_finished(); }
  TimePoint deadline() const { return TimePoint::max(); }
  void watch(detail::Waker& w) const { state_->watch(w); }
  void unwatch(detail::Waker& w) const { state_->unwatch(w); }
  Outcome take() {
    wait(*this);
    return state_->take();
  }

  // Made by spawn.
  explicit TaskHandle(std::shared_ptr<detail::TaskState<T>> s) : state_(std::move(s)) {}

 private:
  friend class JoinSet<T>;

  std::shared_ptr<detail::TaskState<T>> state_;
};

// Runs `fn()` as a task on `pool`.
template <class F>
auto spawn(Pool& pool, F&& fn) -> TaskHandle<std::invoke_result_t<std::decay_t<F>&>> {
  using Fn = std::decay_t<F>;
  using T = std::invoke_result_t<Fn&>;
  static_assert(!std::is_reference_v<T>, "a task returns a value");
  auto state = std::make_shared<detail::TaskState<T>>(detail::next_task_id());
  pool.submit([state, body = std::optional<Fn>(std::in_place, std::forward<F>(fn))](bool run) mutable {
    auto outcome = detail::run_task<T>(state->id(), run, *body);
    body.reset();
    state->finish(std::move(outcome));
  });
  return TaskHandle<T>(std::move(state));
}

// Tasks whose outcomes are collected in the order in which they finish.
// Dropping the set detaches the tasks not yet joined.
template <class T>
class JoinSet {
 public:
  using Outcome = zb::Result<T, TaskFailure>;

  // Returns the task id.
  template <class F>
  std::uint64_t spawn(Pool& pool, F&& fn) {
    tasks_.push_back(common::spawn(pool, std::forward<F>(fn)));
    return tasks_.back().id();
  }
  std::size_t size() const { return tasks_.size(); }
  bool empty() const { return tasks_.empty(); }

  // The outcome of the earliest finished task not yet joined, waiting for one
  // if none has finished; none when the set is empty.
  std::optional<Outcome> join_next() {
    if (tasks_.empty()) return std::nullopt;
    detail::Waker waker;
    for (const auto& t : tasks_) t.watch(waker);
    auto pick = tasks_.end();
    for (;;) {
      std::uint64_t best = 0;
      for (auto it = tasks_.begin(); it != tasks_.end(); ++it) {
        const std::uint64_t order = it->state_->finish_order();
        if (order != 0 && (best == 0 || order < best)) best = order, pick = it;
      }
      if (pick != tasks_.end()) break;
      waker.sleep_until(TimePoint::max());
    }
    for (const auto& t : tasks_) t.unwatch(waker);
    TaskHandle<T> done = std::move(*pick);
    tasks_.erase(pick);
    return done.take();
  }

 private:
  std::vector<TaskHandle<T>> tasks_;
};

}  // namespace zb::common
