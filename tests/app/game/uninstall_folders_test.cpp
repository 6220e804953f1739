// Removing the game from a list of install folders.
#include "app/game/uninstall_folders.hpp"

#include <filesystem>

#include <gtest/gtest.h>

#include "tests/support/engine_fixture.hpp"
#include "tests/support/paths.hpp"
#include "zb-patch/layout.hpp"

namespace zb::app {
namespace {

namespace fs = std::filesystem;

// Each test builds its folders under a fresh root_, and TearDown deletes that whole tree, so
// whatever an uninstall keeps on purpose does not reach the next test.
class UninstallFolders : public ::testing::Test {
 protected:
  void SetUp() override { root_ = zb::testing::make_temp_dir("uninstall-folders"); }
  void TearDown() override { fs::remove_all(root_); }
  fs::path root_;
};

// One call gets five folders, each in a different state, because the result is summed up over the
// whole list. A folder that has nothing to remove, or that keeps a file, is no failure here: the
// outcome still holds a value.
TEST_F(UninstallFolders, EmptiedProductFoldersGoAndKeptFoldersAreNamed) {
  const auto in_product = root_ / "a" / "zEMBRITHAL" / "Game";        // parent left empty: removed
  const auto beside_saved = root_ / "b" / "Zembrithal" / "Game";      // parent still holds Saved: stays
  const auto missing = root_ / "c" / "Zembrithal" / "Game";           // never existed: processed
  const auto no_state = root_ / "d";                                  // no state folder: untouched
  const auto game_made = root_ / "e";                                 // the game left a file: kept
  zb::testing::make_installed(in_product, {{"game.bin", "g"}, {"data/x.pak", "x"}});
  zb::testing::make_installed(beside_saved, {{"game.bin", "g"}});
  fs::create_directories(root_ / "b" / "Zembrithal" / "Saved");
  // Only the parent is made, so the product folder exists and is empty while the Game folder
  // inside it is missing.
  fs::create_directories(missing.parent_path());
  fs::create_directories(no_state);
  zb::testing::write_file(no_state / "notes.txt", "mine");
  zb::testing::make_installed(game_made, {{"game.bin", "g"}});
  zb::testing::write_file(game_made / "log.txt", "made by the game");

  const std::vector<std::string> folders{in_product, beside_saved, missing, no_state, game_made};
  const FoldersUninstalled done = uninstall_folders(folders);
  ASSERT_TRUE(done.outcome) << done.outcome.error();
  // Processed means handled without an error, not deleted: the missing folder, the one without
  // state and the kept one are listed too, in the order given.
  EXPECT_EQ(done.processed, folders);
  // Two files from in_product, one from beside_saved and one from game_made make 4. The files
  // log.txt and notes.txt were not installed, so they are neither counted nor removed.
  EXPECT_EQ(done.outcome->files_removed, 4u);
  EXPECT_EQ(done.outcome->kept_folders, std::vector<fs::path>{game_made});
  EXPECT_FALSE(fs::exists(root_ / "a" / "zEMBRITHAL"));
  EXPECT_TRUE(fs::exists(root_ / "b" / "Zembrithal" / "Saved"));
  EXPECT_FALSE(fs::exists(missing.parent_path())) << "an empty product folder around a missing one goes too";
  EXPECT_TRUE(fs::exists(no_state / "notes.txt"));
  EXPECT_EQ(serialize_uninstall_summary(*done.outcome),
            R"({"files_removed":4,"kept_folders":[")" + game_made.string() + R"("]})");
}

TEST_F(UninstallFolders, FailedFoldersAreLinesInOrderAndTheOthersStillGo) {
  const auto ok = root_ / "ok";
  const auto locked = root_ / "locked";
  const auto damaged = root_ / "damaged";
  zb::testing::make_installed(ok, {{"game.bin", "g"}});
  zb::testing::make_installed(locked, {{"game.bin", "g"}});
  zb::testing::make_installed(damaged, {{"game.bin", "g"}});
  // A lone brace is no complete JSON, so the pending record exists but can't be read.
  zb::testing::write_file(damaged / patch::kStateDirName / patch::kPendingFileName, "{");
  // The result stays in a named variable so that the folder is still held while uninstall_folders
  // runs below.
  auto held = patch::prepare_install(locked);
  ASSERT_TRUE(held);

  const FoldersUninstalled done = uninstall_folders({locked, ok, damaged});
  // The good folder stands between the two failing ones, which shows that the first error does not
  // end the run. The error text has one line for each failed folder, in list order, joined by a
  // newline with none at the end.
  EXPECT_EQ(done.processed, std::vector<std::string>{ok});
  ASSERT_FALSE(done.outcome);
  EXPECT_EQ(done.outcome.error(),
            "Could not uninstall the game from " + locked.string() +
                ": another update of this install directory is running\n"
                "Could not uninstall the game from " + damaged.string() +
                ": invalid manifest: the record of an interrupted update in " + (damaged / ".zb-patch").string() +
                " is damaged, so the game's files are unknown; install the game again, then uninstall it");
  EXPECT_FALSE(fs::exists(ok));
  EXPECT_TRUE(fs::exists(locked / "game.bin"));
}

}  // namespace
}  // namespace zb::app
