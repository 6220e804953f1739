// When the shell loads its page again after the web process ended.
#include "platform/shell_reload_pace.hpp"

#include <chrono>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace zb::platform {
namespace {

using namespace std::chrono_literals;
using std::chrono::milliseconds;

TEST(ReloadPace, PausesFromTheThirdEndWithinAMinute) {
  struct Case {
    std::string name;
    std::vector<milliseconds> ends;  // times of the ends, from a common start
    std::vector<milliseconds> waits;  // the wait after each
  };
  const std::vector<Case> cases{
      {"a page that dies now and then comes back at once", {0ms, 61s, 122s, 183s}, {0ms, 0ms, 0ms, 0ms}},
      {"the third end within a minute pauses, each further one doubles the pause up to the cap",
       {0ms, 1s, 2s, 6s, 13s, 26s, 51s, 59s},
       {0ms, 0ms, 3s, 6s, 12s, 24s, 30s, 30s}},
      // A minute after an end, that end no longer counts.
      {"the third end just within a minute pauses", {0ms, 30s, 59999ms}, {0ms, 0ms, 3s}},
      {"an end a minute old is forgotten", {0ms, 30s, 60s}, {0ms, 0ms, 0ms}},
      {"a minute without an end starts over", {0ms, 1s, 2s, 3s, 63s, 64s, 65s}, {0ms, 0ms, 3s, 6s, 0ms, 0ms, 3s}},
      {"ends at the same moment count apart", {5s, 5s, 5s}, {0ms, 0ms, 3s}},
  };
  for (const auto& c : cases) {
    ReloadPace pace;
    const auto start = ReloadPace::Clock::time_point{} + 1000h;
    std::vector<milliseconds> waits;
    for (const auto end : c.ends) waits.push_back(pace.on_end(start + end));
    EXPECT_EQ(waits, c.waits) << c.name;
  }
}

}  // namespace
}  // namespace zb::platform
