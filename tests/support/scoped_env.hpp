#pragma once
// Environment variables set or unset for one scope. The destructor (or
// restore()) puts back what each held before, in reverse order, so an
// assertion that leaves the scope early carries no variable into the
// program's later tests. Like setenv itself it is not thread-safe: change
// the environment only while no other thread of the test reads it.
#include <cstdlib>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace zb::testing {

class ScopedEnv {
 public:
  ScopedEnv() = default;
  // One variable: set to `value`, or unset when there is none.
  ScopedEnv(const std::string& name, const std::optional<std::string>& value) { set(name, value); }
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;
  ~ScopedEnv() { restore(); }

  void set(const std::string& name, const std::optional<std::string>& value) {
    const char* old = std::getenv(name.c_str());
    saved_.emplace_back(name, old != nullptr ? std::optional<std::string>(old) : std::nullopt);
    apply(name, value);
  }
  void unset(const std::string& name) { set(name, std::nullopt); }

  // Every variable back as it was before this object changed it.
  void restore() {
    for (auto it = saved_.rbegin(); it != saved_.rend(); ++it) apply(it->first, it->second);
    saved_.clear();
  }

 private:
  static void apply(const std::string& name, const std::optional<std::string>& value) {
    if (value) {
      ::setenv(name.c_str(), value->c_str(), 1);
    } else {
      ::unsetenv(name.c_str());
    }
  }
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

}  // namespace zb::testing
