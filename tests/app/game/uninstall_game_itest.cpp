// uninstall_game through the dispatcher: the game removed from every known
// install folder, the handled folders dropped from the settings.
#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "app/shared/settings.hpp"
#include "tests/support/app_service_suite.hpp"
#include "tests/support/engine_fixture.hpp"
#include "tests/support/lock_holder.hpp"
#include "tests/support/paths.hpp"
#include "zb-patch/layout.hpp"

namespace zb::app {
namespace {

namespace fs = std::filesystem;
using zb::testing::LockHolder;

class UninstallGame : public zb::testing::AppServiceSuite {
 protected:
  UninstallGame()
      : AppServiceSuite("net.zembrithal.launcher.uninstall-test", "uninstall-game", Remembered::untouched) {}

  void SetUp() override {
    AppServiceSuite::SetUp();
    start_app();
  }
};


TEST_F(UninstallGame, UninstallGoesOnPastALockedFolderAndKeepsItInTheSettings) {
  const fs::path current = install_dir();
  const fs::path first = root_ / "old" / "one";
  const fs::path locked = root_ / "old" / "two";
  const fs::path gone = root_ / "old" / "never-there";
  zb::testing::make_installed(current, {{"game.bin", "g"}, {"data/x", "x"}});
  zb::testing::make_installed(first, {{"game.bin", "g"}});
  zb::testing::make_installed(locked, {{"game.bin", "g"}});
  {
    auto settings = state().settings.lock();
    (*settings)->previous_install_dirs = {first, locked, gone};
  }
  {
    LockHolder holder(locked / patch::kStateDirName / patch::kLockFileName);
    ASSERT_TRUE(holder.locked());
    EXPECT_EQ(call("uninstall_game"),
              fmt::format(R"(error {{"code":"uninstall_failed","message":"Could not uninstall the game from {}: )"
                          R"(another update of this install directory is running"}})",
                          locked.string()));
  }
  EXPECT_FALSE(slot_taken());
  EXPECT_FALSE(fs::exists(current));
  EXPECT_FALSE(fs::exists(first));
  EXPECT_TRUE(fs::exists(locked / "game.bin"));
  const Settings expected_after = [&] {
    Settings s = *state().settings.lock().value();
    return s;
  }();
  EXPECT_EQ(expected_after.install_dir, current) << "the install folder stays the install folder";
  EXPECT_EQ(expected_after.previous_install_dirs, FolderList{locked});
  EXPECT_EQ(load_settings(state().settings_path, app_->defaults), expected_after) << "the file was saved";

  // Released: the next uninstall takes it, and the list is empty.
  EXPECT_EQ(call("uninstall_game"), R"({"files_removed":1,"kept_folders":[]})");
  EXPECT_TRUE(load_settings(state().settings_path, app_->defaults).previous_install_dirs.empty());
  EXPECT_FALSE(fs::exists(locked));
}

// The page's uninstall over a long list of previous folders, none of them
// there any more: each is gone through once, and all are forgotten. Going
// through them pair by pair took minutes already for this many, far beyond
// the call's own time limit.
TEST_F(UninstallGame, AnUninstallOfFiftyThousandPreviousFoldersEnds) {
  zb::testing::make_installed(install_dir(), {{"game.bin", "g"}});
  std::vector<std::string> previous;
  for (int i = 0; i < 50'000; ++i) previous.push_back(fmt::format("/nonexistent/prev/{:06}", i));
  (*state().settings.lock())->previous_install_dirs = std::move(previous);

  EXPECT_EQ(call("uninstall_game"), R"({"files_removed":1,"kept_folders":[]})");
  EXPECT_TRUE((*state().settings.lock())->previous_install_dirs.empty());
  EXPECT_TRUE(load_settings(state().settings_path, app_->defaults).previous_install_dirs.empty());
  EXPECT_FALSE(slot_taken());
}

}  // namespace
}  // namespace zb::app
