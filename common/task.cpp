/*
 * Runs queued jobs on worker threads and carries the wake-ups that let other threads wait for
 * results. A submitted job goes into its pool's queue, and a worker takes it out under the pool's
 * mutex but runs it with the mutex released. Waiting works through wakers: a state change under a
 * notifier's mutex wakes the registered wakers, and each waiter then checks its condition again.
 * Closing a pool calls the jobs still queued with false, so their waiters also get an outcome.
 */
#include "common/task.hpp"

#include "common/task_sync.hpp"
#include "common/text.hpp"

#include <fmt/format.h>

#include <random>

namespace zb::common {

namespace {

constexpr std::string_view kPanickedWithMessage = "task {} panicked with message {}";
constexpr std::string_view kPanicked = "task {} panicked";
constexpr std::string_view kWasCancelled = "task {} was cancelled";
constexpr std::string_view kPoisoned = "{} poisoned: a holder failed while holding it";

std::atomic<std::uint64_t> g_task_ids{0};
std::atomic<std::uint64_t> g_finish_order{0};
// Set at the start of Pool::work, so it stays null on threads that no pool started.
thread_local Runtime* t_runtime = nullptr;

}  // namespace

namespace detail {

void Waker::wake() {
  std::lock_guard lk(m_);
  woken_ = true;
  cv_.notify_one();
}

void Waker::sleep_until(TimePoint until) {
  std::unique_lock lk(m_);
  if (until == TimePoint::max()) {
    cv_.wait(lk, [&] { return woken_; });
  } else {
    cv_.wait_until(lk, until, [&] { return woken_; });
  }
  // A wake that arrives before the sleep leaves woken_ true, so the wait returns at once. Clearing
  // it here makes the next call need a new wake.
  woken_ = false;
}

void Notifier::watch(Waker& w) const {
  std::lock_guard lk(m_);
  watchers_.push_back(&w);
}

void Notifier::unwatch(Waker& w) const {
  std::lock_guard lk(m_);
  // Takes the mutex notify_locked runs under, so once this returns no notifier still holds a
  // pointer to the waiter's stack-allocated waker.
  std::erase(watchers_, &w);
}

void Notifier::notify_locked() const {
  for (Waker* w : watchers_) w->wake();
}

bool coin_flip() {
  thread_local std::minstd_rand rng{std::random_device{}()};
  return std::uniform_int_distribution<int>(0, 1)(rng) == 1;
}

std::uint64_t next_task_id() { return g_task_ids.fetch_add(1, std::memory_order_relaxed) + 1; }

// Counts from 1, because a finish order of 0 means the task is still running.
std::uint64_t next_finish_order() { return g_finish_order.fetch_add(1, std::memory_order_relaxed) + 1; }

TaskFailure panic_failure(std::uint64_t id, const std::exception_ptr& e) {
  TaskFailure f{id, TaskFailure::Kind::kPanicked, std::nullopt};
  try {
    std::rethrow_exception(e);
  } catch (const std::exception& x) {
    f.message = x.what();
  } catch (const std::string& s) {
    f.message = s;
  } catch (const char* s) {
    // Building a string from a null pointer is undefined, so a thrown null leaves the message
    // empty.
    if (s) f.message = s;
  } catch (...) {
  }
  return f;
}

}  // namespace detail

std::string TaskFailure::text() const {
  if (is_cancelled()) return fmt::format(fmt::runtime(kWasCancelled), task_id);
  if (message) return fmt::format(fmt::runtime(kPanickedWithMessage), task_id, quoted(*message));
  return fmt::format(fmt::runtime(kPanicked), task_id);
}

std::string LockPoisoned::text() const { return fmt::format(fmt::runtime(kPoisoned), name); }

void Signal::set() const {
  std::lock_guard lk(s_->m_);
  if (s_->set) return;
  s_->set = true;
  s_->notify_locked();
}

bool Signal::is_set() const {
  std::lock_guard lk(s_->m_);
  return s_->set;
}

SignalSender& SignalSender::operator=(SignalSender&& other) noexcept {
  if (this != &other) {
    set();
    // Emptying the source keeps its destructor from setting the signal that has just moved here.
    signal_ = std::exchange(other.signal_, std::nullopt);
  }
  return *this;
}

SignalSender::~SignalSender() { set(); }

void SignalSender::set() const {
  if (signal_) signal_->set();
}

Pool::Pool(std::size_t max_threads, Duration keep_alive, StartThread start_thread)
    : max_threads_(max_threads), keep_alive_(keep_alive), start_thread_(std::move(start_thread)) {}

Pool::~Pool() { shutdown(); }

void Pool::submit(Job job) {
  std::list<std::thread> retired;
  std::deque<Job> stranded;
  bool accepted = false;
  {
    std::lock_guard lk(m_);
    if (!closed_) {
      accepted = true;
      queue_.push_back(std::move(job));
      // A notified worker counts as idle until it reacquires m_. With one idle worker, a first job
      // gives 1 >= 1 and notifies; a second arriving before it wakes gives 1 >= 2, so a thread is
      // started instead.
      if (idle_ >= queue_.size()) {
        cv_.notify_one();
      } else if (max_threads_ == 0 || threads_.size() < max_threads_) {
        // The list node exists before the thread does, so the worker can be given its own
        // position. It cannot use it before the assignment ends, since work() first needs m_, held
        // here.
        auto it = threads_.emplace(threads_.end());
        try {
          auto body = [this, it] { work(it); };
          *it = start_thread_ ? start_thread_(body) : std::thread(body);
        } catch (...) {
          // No thread to be had now: a busy one takes the job when it is
          // done. Without any, the queue would wait for ever.
          threads_.erase(it);
          if (threads_.empty()) stranded.swap(queue_);
        }
      }
      retired.swap(retired_);
    }
  }
  // Retired threads have left work() or are about to, so joining is short.
  for (auto& t : retired) t.join();
  // Cancelled jobs run after m_ is released, so one that submits to this pool again does not
  // deadlock.
  if (!accepted) job(false);
  for (auto& j : stranded) j(false);
}

void Pool::work(std::list<std::thread>::iterator self) {
  t_runtime = owner_;
  std::unique_lock lk(m_);
  for (;;) {
    if (!queue_.empty()) {
      Job job = std::move(queue_.front());
      queue_.pop_front();
      lk.unlock();
      job(true);
      // Destroys the job's captures while m_ is free, as their destructors may run arbitrary code.
      job = nullptr;
      lk.lock();
      continue;
    }
    if (closed_) return;
    ++idle_;
    const bool woken = cv_.wait_for(lk, keep_alive_, [&] { return closed_ || !queue_.empty(); });
    --idle_;
    // False only when the time ran out with the pool open and the queue empty.
    if (!woken) {
      // Joined by the next submit or by shutdown; a thread cannot join itself.
      retired_.splice(retired_.end(), threads_, self);
      return;
    }
  }
}

void Pool::close() {
  std::deque<Job> cancelled;
  {
    std::lock_guard lk(m_);
    closed_ = true;
    cancelled.swap(queue_);
  }
  cv_.notify_all();
  for (auto& job : cancelled) job(false);
}

void Pool::shutdown() {
  close();
  std::list<std::thread> all;
  {
    std::lock_guard lk(m_);
    // After close() no worker can retire, since closed_ makes its wait succeed, so none splices a
    // node that has moved to this list. Joining happens unlocked because workers need m_ to leave.
    all.splice(all.end(), threads_);
    all.splice(all.end(), retired_);
  }
  for (auto& t : all) t.join();
}

Runtime::Runtime() : Runtime(Options{}) {}

// A limit of 0 would mean an unbounded pool, so the blocking pool gets at least one thread.
Runtime::Runtime(Options options)
    : commands_(0, options.keep_alive), blocking_(std::max<std::size_t>(options.blocking_threads, 1), options.keep_alive) {
  commands_.owner_ = this;
  blocking_.owner_ = this;
}

Runtime::~Runtime() { shutdown(); }

void Runtime::shutdown() {
  // Both queues first: a running command may be waiting for a queued blocking job.
  commands_.close();
  blocking_.close();
  commands_.shutdown();
  blocking_.shutdown();
}

Runtime* current_runtime() { return t_runtime; }

}  // namespace zb::common
