#pragma once
// What several benchmarks share: the best of repeated timings, reading a
// positive number given after an option, and pinning to one core.
#include <sched.h>

#include <algorithm>
#include <charconv>
#include <chrono>
#include <functional>
#include <optional>
#include <string_view>
#include <system_error>

namespace zb::bench {

// Best of the runs, in seconds from start to end.
inline double best_seconds(int runs, const std::function<void()>& work) {
  double best = 1e300;
  for (int r = 0; r < runs; ++r) {
    const auto start = std::chrono::steady_clock::now();
    work();
    best = std::min(best, std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
  }
  return best;
}

// The positive number in argv[i + 1], moving i past it; none when there is
// none or it is no positive number.
inline std::optional<long> number_after(int& i, int argc, char** argv) {
  if (i + 1 >= argc) return std::nullopt;
  long value = 0;
  const std::string_view text = argv[++i];
  if (std::from_chars(text.data(), text.data() + text.size(), value).ec != std::errc() || value <= 0) {
    return std::nullopt;
  }
  return value;
}

// The calling thread (and the threads and processes it starts) on the one
// core it runs on now: that core, or none when it cannot be pinned.
inline std::optional<int> pin_to_one_core() {
  const int cpu = sched_getcpu();
  if (cpu < 0) return std::nullopt;
  cpu_set_t set;
  CPU_ZERO(&set);
  CPU_SET(cpu, &set);
  if (sched_setaffinity(0, sizeof set, &set) != 0) return std::nullopt;
  return cpu;
}

}  // namespace zb::bench
