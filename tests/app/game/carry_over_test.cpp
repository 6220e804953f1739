// The saved-settings carry-over: when it copies, what it never replaces, and
// that no symbolic link leads it anywhere.
#include "app/game/carry_over.hpp"

#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <expected>
#include <filesystem>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "common/result.hpp"
#include "tests/support/patch_release.hpp"
#include "tests/support/paths.hpp"

namespace zb::app {
namespace {

namespace fs = std::filesystem;
using zb::testing::FileTree;
using zb::testing::read_tree;
using zb::testing::write_tree;

// Runs carry_saved_settings and copy_missing_files on real folders under a temporary root and
// checks what they leave on disk. The carry-over tests plant an install tree and, where it
// matters, a per-user tree, make the call, then compare the returned file count or error text and
// the resulting tree. Link targets lie under the same root but outside both trees, so anything
// written through a link would show there. The last test also lowers the process's descriptor
// limit around the call.
const std::string kExe(kGameExecutable);

class CarryOver : public ::testing::Test {
 protected:
  // Only names install_ and data_ and creates neither, so a test can tell whether the carry-over
  // itself made data_ and its parents.
  void SetUp() override {
    root_ = zb::testing::make_temp_dir("carry-over");
    install_ = root_ / "Game";
    data_ = root_ / "local" / "Zembrithal" / "Saved";
  }
  void TearDown() override { fs::remove_all(root_); }
  fs::path root_, install_, data_;
};

TEST_F(CarryOver, CopiesOnlyWhenThereIsAGameAndNoConfigYet) {
  struct Row {
    const char* name;
    FileTree install;
    FileTree data_before;  // the per-user folder; empty: it does not exist
    // Counts files, not folders: the full tree below gives 4, as Logs/game.log is left out.
    std::uint64_t copied;
    FileTree data_after;
  };
  const FileTree saved{{kExe, "exe"},
                       {"Zembrithal/Saved/Config/Game.ini", "g"},
                       {"Zembrithal/Saved/Config/Sub/Input.ini", "i"},
                       {"Zembrithal/Saved/Account/id", "a"},
                       {"Zembrithal/Saved/SaveGames/slot1.sav", "s"},
                       {"Zembrithal/Saved/Logs/game.log", "not carried"}};
  // The Zembrithal/Saved prefix is gone because data_ itself stands for the Saved folder.
  const FileTree all_carried{{"Config/Game.ini", "g"},
                             {"Config/Sub/Input.ini", "i"},
                             {"Account/id", "a"},
                             {"SaveGames/slot1.sav", "s"}};
  // Two rules meet here. A Config already in the data folder stops the whole carry-over, so even
  // Account and SaveGames stay behind and the count is 0. Any other file already present is only
  // skipped itself: with slot1.sav at home, 3 of the 4 files are copied.
  const Row rows[] = {
      {"no game executable", {{"Zembrithal/Saved/Config/Game.ini", "g"}}, {}, 0, {}},
      {"executable but no Saved folder", {{kExe, "exe"}}, {}, 0, {}},
      {"everything into a missing data folder", saved, {}, 4, all_carried},
      {"data folder already has Config", saved, {{"Config/Mine.ini", "m"}}, 0, {{"Config/Mine.ini", "m"}}},
      {"only SaveGames in Saved",
       {{kExe, "exe"}, {"Zembrithal/Saved/SaveGames/slot1.sav", "s"}},
       {},
       1,
       {{"SaveGames/slot1.sav", "s"}}},
      {"a file present in both places keeps its content",
       saved,
       {{"SaveGames/slot1.sav", "newer at home"}},
       3,
       {{"Config/Game.ini", "g"},
        {"Config/Sub/Input.ini", "i"},
        {"Account/id", "a"},
        {"SaveGames/slot1.sav", "newer at home"}}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    fs::remove_all(install_);
    // Clears from "local" down, not just data_, so that each row without earlier data also lacks
    // the parent folders.
    fs::remove_all(root_ / "local");
    write_tree(install_, row.install);
    if (!row.data_before.empty()) write_tree(data_, row.data_before);
    const auto copied = carry_saved_settings(install_, data_);
    ASSERT_TRUE(copied) << copied.error();
    EXPECT_EQ(*copied, row.copied);
    if (row.data_after.empty() && row.data_before.empty()) {
      EXPECT_FALSE(fs::exists(data_)) << "nothing is created when nothing is carried";
    } else {
      EXPECT_EQ(read_tree(data_), row.data_after);
    }
  }
}

TEST_F(CarryOver, AConfigFileOrLinkCountsAsAConfiguration) {
  write_tree(install_, {{kExe, "exe"}, {"Zembrithal/Saved/Config/Game.ini", "g"}});
  fs::create_directories(data_);
  write_tree(data_, {{"Config", "a file"}});
  // An error would become 99 and fail the comparison, so only a successful call that copied
  // nothing passes.
  EXPECT_EQ(carry_saved_settings(install_, data_).value_or(99), 0u);
  fs::remove(data_ / "Config");
  // fs::exists follows links and would report this one as absent; the entry itself has to count as
  // a configuration.
  fs::create_symlink(root_ / "nowhere", data_ / "Config");  // dangling
  EXPECT_EQ(carry_saved_settings(install_, data_).value_or(99), 0u);
  EXPECT_FALSE(fs::exists(root_ / "nowhere"));
}

TEST_F(CarryOver, LinksAreNeverFollowedInTheSourceNorAtTheTarget) {
  const fs::path outside = root_ / "outside";
  write_tree(outside, {{"secret.txt", "not the game's"}, {"sub/deep.txt", "d"}});
  write_tree(install_, {{kExe, "exe"}, {"Zembrithal/Saved/Config/Game.ini", "g"}});
  const fs::path saved = install_ / "Zembrithal" / "Saved";
  fs::create_symlink(outside / "secret.txt", saved / "Config" / "linked.ini");
  fs::create_symlink(outside / "sub", saved / "Config" / "linked-dir");
  fs::create_symlink(outside, saved / "Account");  // a whole carried folder that is a link
  // Opening a pipe to read waits for a writer, so a copy that did not check the file type could
  // hang here.
  ASSERT_EQ(::mkfifo((saved / "Config" / "pipe").c_str(), 0644), 0);

  // At the target, SaveGames is a link to a folder outside: nothing may be written through it.
  write_tree(install_, {{"Zembrithal/Saved/SaveGames/slot1.sav", "s"}});
  const fs::path elsewhere = root_ / "elsewhere";
  fs::create_directories(elsewhere);
  fs::create_directories(data_);
  fs::create_symlink(elsewhere, data_ / "SaveGames");

  const auto copied = carry_saved_settings(install_, data_);
  // The two sides differ: a link in the source is passed over quietly, while a link where a target
  // folder belongs fails the call.
  ASSERT_FALSE(copied) << "the link at the target is an error, not a way out";
  EXPECT_NE(copied.error().find("SaveGames"), std::string::npos) << copied.error();
  EXPECT_TRUE(fs::is_empty(elsewhere));
  // Config is carried before SaveGames fails and is not rolled back; its two links and the pipe
  // are missing from the copy.
  EXPECT_EQ(read_tree(data_ / "Config"), (FileTree{{"Game.ini", "g"}}));
  EXPECT_FALSE(fs::exists(data_ / "Account"));

  // The same with the source root itself a link: nothing is carried at all.
  fs::remove_all(root_ / "local");
  // Removes the links inside saved, not what they point to, so outside is still there for the next
  // step.
  fs::remove_all(saved);
  fs::create_directories(saved.parent_path());
  // Gives the outside folder a Config of its own, so following the link would carry a file and the
  // count would not be 0.
  write_tree(outside, {{"Config/Game.ini", "outside"}});
  fs::create_symlink(outside, saved);
  EXPECT_EQ(carry_saved_settings(install_, data_).value_or(99), 0u);
  EXPECT_FALSE(fs::exists(data_));
}

TEST_F(CarryOver, TheFirstErrorStopsTheLaterFolders) {
  write_tree(install_, {{kExe, "exe"},
                        {"Zembrithal/Saved/Config/Game.ini", "g"},
                        {"Zembrithal/Saved/Account/id", "a"},
                        {"Zembrithal/Saved/SaveGames/slot1.sav", "s"}});
  // A file where the Account folder must go.
  write_tree(data_, {{"Account", "in the way"}});
  // There is no Config in data_ yet, so the carry-over does begin; it takes Config, then Account,
  // then SaveGames.
  const auto copied = carry_saved_settings(install_, data_);
  ASSERT_FALSE(copied);
  EXPECT_EQ(copied.error(), "creating " + (data_ / "Account").string() + ": Not a directory (os error 20)");
  EXPECT_EQ(read_tree(data_), (FileTree{{"Config/Game.ini", "g"}, {"Account", "in the way"}}))
      << "Config stays copied; SaveGames is not reached";
}

TEST_F(CarryOver, CopyMissingFilesMakesEmptyFoldersAndKeepsTheFileMode) {
  write_tree(root_ / "src", {{"a/b/file", "x"}});
  fs::create_directories(root_ / "src" / "empty");
  // With 0600, a copy created with the common 0644 would be noticed.
  ASSERT_EQ(::chmod((root_ / "src" / "a" / "b" / "file").c_str(), 0600), 0);
  const auto copied = copy_missing_files(root_ / "src", root_ / "new" / "parents" / "dst");
  ASSERT_TRUE(copied) << copied.error();
  // One file, though the folders a, a/b and empty are made as well.
  EXPECT_EQ(*copied, 1u);
  EXPECT_TRUE(fs::is_directory(root_ / "new" / "parents" / "dst" / "empty"));
  struct stat st {};
  ASSERT_EQ(::stat((root_ / "new" / "parents" / "dst" / "a" / "b" / "file").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // Unlike carry_saved_settings, which returns 0 when there is no Saved folder.
  EXPECT_FALSE(copy_missing_files(root_ / "missing", root_ / "dst2")) << "a missing source is an error";
}

// A descriptor limit far below the usual 1,024 for as long as it lives.
class FewDescriptors {
 public:
  // Lowers only the soft limit. The hard limit stays, so the destructor can raise the soft one
  // again without privileges.
  explicit FewDescriptors(rlim_t soft) {
    ok_ = ::getrlimit(RLIMIT_NOFILE, &saved_) == 0;
    rlimit lowered = saved_;
    lowered.rlim_cur = soft;
    // Skipped when getrlimit failed, as saved_ would then hold no real limits to restore.
    ok_ = ok_ && ::setrlimit(RLIMIT_NOFILE, &lowered) == 0;
  }
  ~FewDescriptors() {
    if (ok_) ::setrlimit(RLIMIT_NOFILE, &saved_);
  }
  FewDescriptors(const FewDescriptors&) = delete;
  FewDescriptors& operator=(const FewDescriptors&) = delete;
  bool ok() const { return ok_; }

 private:
  rlimit saved_{};
  bool ok_ = false;
};

TEST_F(CarryOver, ADeepTreeIsCarriedWithAFewDescriptors) {
  // 600 levels: a walk that keeps descriptors open per level runs out long
  // before the bottom, even under the usual limit.
  fs::path relative = "SaveGames";
  // The path is 9 + 600 × 2 = 1,209 characters long, still below Linux's 4,096 limit for a single
  // path.
  for (int level = 0; level < 600; ++level) relative /= "d";
  write_tree(install_, {{kExe, "exe"},
                        {"Zembrithal/Saved/Config/Game.ini", "g"},
                        {"Zembrithal/Saved/SaveGames/slot1.sav", "top"},
                        {"Zembrithal/Saved/SaveGames/d/d/slot2.sav", "near the top"}});
  write_tree(install_ / "Zembrithal" / "Saved" / relative, {{"deep.sav", "bottom"}});
  // Declared outside the block so that the result outlives the lowered limit, which covers the
  // carry-over alone and not the planting or the read-back.
  zb::Result<std::uint64_t, std::string> copied;
  {
    // With 64 descriptors, holding even one open per level would fail long before level 600.
    const FewDescriptors few(64);
    ASSERT_TRUE(few.ok());
    copied = carry_saved_settings(install_, data_);
  }
  ASSERT_TRUE(copied) << copied.error();
  // Game.ini, slot1.sav, slot2.sav and deep.sav.
  EXPECT_EQ(*copied, 4u);
  EXPECT_EQ(zb::testing::read_file(data_ / relative / "deep.sav"), "bottom");
  EXPECT_EQ(zb::testing::read_file(data_ / "SaveGames" / "slot1.sav"), "top");
  EXPECT_EQ(zb::testing::read_file(data_ / "SaveGames" / "d" / "d" / "slot2.sav"), "near the top");
  EXPECT_EQ(zb::testing::read_file(data_ / "Config" / "Game.ini"), "g");
}

}  // namespace
}  // namespace zb::app
