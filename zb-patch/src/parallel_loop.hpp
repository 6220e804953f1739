#pragma once
// One loop over indices shared by the calling thread and helpers of the
// blocking pool, as the scan measures and hashes files.
#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>

#include "zb-patch/runtime.hpp"

namespace zb::patch {

// Runs body(i) for every i below n on the calling thread and up to
// `helpers` threads of the blocking pool; `keep_going(i)` false stops taking
// indices from i on. A body may also be told its slot: 0 on the calling
// thread, 1 to `helpers` on the helpers, one thread in each at a time, so
// that what a thread keeps from one index to the next (a walk of folders)
// can live in a slot. Helpers that start only after the caller has run out of
// work do nothing, so a busy pool never holds the caller up.
// A body that throws, on whichever thread, stops the loop: run() rethrows the
// first such exception, and like every return only once no body is running,
// since the bodies use the caller's data.
class ParallelLoop {
 public:
  using Body = std::function<void(std::size_t)>;
  using SlotBody = std::function<void(std::size_t, unsigned slot)>;
  using KeepGoing = std::function<bool(std::size_t)>;

  static void run(std::size_t n, unsigned helpers, Body body, KeepGoing keep_going) {
    run_in_slots(
        n, helpers, [body = std::move(body)](std::size_t i, unsigned) { body(i); }, std::move(keep_going));
  }

  static void run_in_slots(std::size_t n, unsigned helpers, SlotBody body, KeepGoing keep_going) {
    auto loop = std::make_shared<ParallelLoop>(n, std::move(body), std::move(keep_going));
    for (unsigned i = 0; i < helpers; ++i) {
      static_cast<void>(common::spawn(runtime_here().blocking(), [loop, slot = i + 1] { loop->help(slot); }));
    }
    loop->work(0);
    std::unique_lock lk(loop->m_);
    loop->closed_ = true;
    loop->idle_.wait(lk, [&] { return loop->active_ == 0; });
    if (loop->failure_) std::rethrow_exception(loop->failure_);
  }

  ParallelLoop(std::size_t n, SlotBody body, KeepGoing keep_going)
      : n_(n), body_(std::move(body)), keep_going_(std::move(keep_going)) {}

 private:
  void help(unsigned slot) {
    {
      std::lock_guard lk(m_);
      if (closed_) return;
      ++active_;
    }
    work(slot);
    std::lock_guard lk(m_);
    if (--active_ == 0) idle_.notify_all();
  }

  void work(unsigned slot) noexcept {
    try {
      for (;;) {
        if (failed_.load(std::memory_order_relaxed)) return;
        const std::size_t i = next_.fetch_add(1, std::memory_order_relaxed);
        if (i >= n_ || !keep_going_(i)) return;
        body_(i, slot);
      }
    } catch (...) {
      std::lock_guard lk(m_);
      if (!failure_) failure_ = std::current_exception();
      failed_.store(true, std::memory_order_relaxed);
    }
  }

  const std::size_t n_;
  const SlotBody body_;
  const KeepGoing keep_going_;
  std::atomic<std::size_t> next_{0};
  std::atomic<bool> failed_{false};
  std::mutex m_;
  std::condition_variable idle_;
  unsigned active_ = 0;
  bool closed_ = false;
  std::exception_ptr failure_;
};

}  // namespace zb::patch
