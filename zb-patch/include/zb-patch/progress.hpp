#pragma once
// Progress of a patch run. The phases only move shared counters; the run
// samples them every 100 ms while it waits for a phase task (the first sample
// at once) and once more when the task has ended, and hands each sample to the
// caller's sink on its own thread. A report never shows done above total.
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "common/task.hpp"

namespace zb::patch {

enum class PatchPhase { scanning, downloading, building, finalizing };

// "scanning", "downloading", "building", "finalizing".
std::string_view phase_text(PatchPhase phase);

struct Progress {
  PatchPhase phase = PatchPhase::scanning;
  std::uint64_t done = 0;
  std::uint64_t total = 0;

  bool operator==(const Progress&) const = default;
};

// {"phase":"downloading","done":1,"total":2}
std::string to_json(const Progress& progress);

// Called one report at a time from the run's own thread; the run waits for it.
using ProgressSink = std::function<void(Progress)>;

using SharedCounter = std::shared_ptr<std::atomic<std::uint64_t>>;

// A read-only source of one value: a shared atomic cell (read with a relaxed
// load) or a value fixed for the phase.
class ProgressCounter {
 public:
  static ProgressCounter shared(SharedCounter cell) {
    const std::atomic<std::uint64_t>* raw = cell.get();
    return ProgressCounter(std::move(cell), raw, 0);
  }
  // A cell owned by `owner`, which the counter keeps alive.
  static ProgressCounter shared(std::shared_ptr<const void> owner, const std::atomic<std::uint64_t>* cell) {
    return ProgressCounter(std::move(owner), cell, 0);
  }
  static ProgressCounter fixed(std::uint64_t value) { return ProgressCounter(nullptr, nullptr, value); }

  std::uint64_t get() const { return cell_ ? cell_->load(std::memory_order_relaxed) : value_; }

 private:
  ProgressCounter(std::shared_ptr<const void> owner, const std::atomic<std::uint64_t>* cell, std::uint64_t value)
      : owner_(std::move(owner)), cell_(cell), value_(value) {}

  std::shared_ptr<const void> owner_;
  const std::atomic<std::uint64_t>* cell_;
  std::uint64_t value_;
};

// Waits for the started task while reporting {phase, min(done, total), total}
// to the sink: once at each tick of `timer` (late ticks back to back) and
// once after the task has ended. When the task and a tick are ready together
// the order is picked at random. Returns the task's outcome untouched.
template <class T>
typename common::TaskHandle<T>::Outcome await_with_progress(common::TaskHandle<T>& task, PatchPhase phase,
                                                            const ProgressCounter& done,
                                                            const ProgressCounter& total, const ProgressSink& sink,
                                                            common::Interval& timer) {
  const auto report = [&] {
    const std::uint64_t t = total.get();
    const std::uint64_t d = done.get();
    sink(Progress{phase, d < t ? d : t, t});
  };
  for (;;) {
    if (common::race(task, timer) == 1) {
      timer.take();
      report();
      continue;
    }
    report();
    return task.take();
  }
}

// The same every 100 ms from now: once at once, every 100 ms, and once at
// the end.
template <class T>
typename common::TaskHandle<T>::Outcome await_with_progress(common::TaskHandle<T>& task, PatchPhase phase,
                                                            const ProgressCounter& done,
                                                            const ProgressCounter& total, const ProgressSink& sink) {
  common::Interval timer(common::Clock::now(), common::kCancelCheckPeriod);
  return await_with_progress(task, phase, done, total, sink, timer);
}

}  // namespace zb::patch
