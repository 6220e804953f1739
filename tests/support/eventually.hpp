#pragma once
// Waiting in a test for something another thread or process brings about.
#include <chrono>
#include <functional>
#include <thread>

namespace zb::testing {

// Whether `done` turned true within `patience`, asked every 5 ms.
inline bool eventually(const std::function<bool()>& done,
                       std::chrono::milliseconds patience = std::chrono::seconds(10)) {
  const auto until = std::chrono::steady_clock::now() + patience;
  while (!done()) {
    if (std::chrono::steady_clock::now() >= until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

}  // namespace zb::testing
