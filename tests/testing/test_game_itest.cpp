// The stand-in game as make run starts it: told to stay, it runs in a window
// of its own until the player closes that window.
#include <gtest/gtest.h>

#include "tests/support/paths.hpp"
#include "tests/support/test_server.hpp"
#include "tests/support/webdriver.hpp"
#include "tests/support/x_window.hpp"

namespace zb::testing {
namespace {

namespace wd = webdriver;
using namespace std::chrono_literals;

TEST(StandInGame, StaysInItsWindowUntilTheWindowIsClosed) {
  OwnedFolder dir(make_temp_dir("test-game"));
  const auto display = wd::VirtualDisplay::start();
  // Far longer than the test may take: only the closed window ends it.
  auto game = wd::Child::spawn(
      {ZB_TEST_GAME}, wd::environment_with({{"DISPLAY", display.name()}, {"ZB_TEST_GAME_STAY_SECONDS", "3600"}}),
      dir.path() / "game.log");
  const auto window = x11::wait_for_window(display.name(), game.pid(), 20s);
  ASSERT_TRUE(window.has_value()) << read_file(dir.path() / "game.log");
  EXPECT_EQ(game.wait_for(0ms), std::nullopt) << "ended with its window open";
  x11::close_window(display.name(), *window);
  EXPECT_EQ(game.wait_for(20s), 0) << read_file(dir.path() / "game.log");
}

}  // namespace
}  // namespace zb::testing
