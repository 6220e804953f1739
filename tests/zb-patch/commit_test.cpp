/*
 * Runs commit_update against real folders on disk and checks what it leaves there. A fixture test
 * lays out a temporary install, stages new contents, fills a ScanPlan by hand and calls commit(),
 * then compares the tree, the state folder, the summary or the exact error text. The expectations
 * pin an order: pending.json before a path changes, then the files, then state.json, then the
 * cleanup of the run's folders. Several failures are provoked with chattr +i, and those tests skip
 * where the flag cannot be set. prune_empty_dirs is also tested alone, on small trees of its own.
 */
#include "zb-patch/commit.hpp"

#include <fcntl.h>
#include <sys/stat.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <set>
#include <span>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/support/engine_fixture.hpp"
#include "tests/support/paths.hpp"
#include "zb-patch/chunk_hash.hpp"
#include "zb-patch/chunker.hpp"
#include "zb-patch/install_records.hpp"
#include "zb-patch/layout.hpp"
#include "zb-patch/rules.hpp"
#include "zb-patch/stamp.hpp"

namespace zb::patch {
namespace {

using zb::testing::read_file;
using zb::testing::write_file;

namespace fs = std::filesystem;

// A manifest whose entries are the chunks of the given contents.
Manifest make_manifest(const std::map<std::string, std::string>& files, const std::string& launch) {
  // Old and new manifests both carry version 2.0.0 and differ only in files and launch path, so
  // the summaries below expect that version throughout.
  return zb::testing::manifest_of(files, "2.0.0", launch);
}

// Owns one temporary install per test. Helpers that take a relative path resolve it against the
// install root, not the state folder.
class CommitTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = zb::testing::make_temp_dir("commit");
    layout_ = prepare_layout(dir_ / "Game").value();
    // Taken from the layout rather than built again, so the paths in expected error texts are
    // spelled the way the layout spells them.
    root_ = layout_.root_dir;
  }
  void TearDown() override {
    // The flag has to go first: an immutable file cannot be unlinked, so remove_all would fail on
    // it. A path that a test has already cleared or deleted may still be listed, which is why
    // errors are discarded and the result is ignored.
    for (const auto& p : immutable_) std::system(("chattr -i '" + p.string() + "' 2>/dev/null").c_str());
    fs::remove_all(dir_);
  }

  void put(const std::string& relative, std::string_view bytes) {
    fs::create_directories((root_ / relative).parent_path());
    write_file(root_ / relative, bytes);
  }
  // Writes the new contents under a running number (0.tmp, 1.tmp and so on), so files staged in
  // one test never share a name, whatever their targets are.
  StagedFile stage(const std::string& relative, std::string_view bytes) {
    const auto staged = layout_.tmp_dir / (std::to_string(staged_count_++) + ".tmp");
    write_file(staged, bytes);
    return {staged, relative};
  }
  // The commit in the folders a run holds open.
  zb::Result<PatchSummary, PatchError> commit(const Manifest& manifest, const ScanPlan& plan,
                                              std::vector<StagedFile> staged) {
    const auto state = OpenFolder::open(layout_.state_dir);
    const auto staging = OpenFolder::open(layout_.tmp_dir);
    EXPECT_TRUE(state && staging);
    // EXPECT does not leave the function, and ASSERT cannot be used in one that returns a value,
    // so this check keeps the dereferences below from running on a folder that failed to open. The
    // cancelled error only fills the return value.
    if (!state || !staging) return std::unexpected(PatchError::cancelled());
    return commit_update(layout_, *state, manifest, plan, *staging, std::move(staged));
  }
  // Records a previous install without stamps and keeps its exact bytes, so a test of a failing
  // commit can show that state.json was not rewritten. The ASSERT leaves only this helper, not the
  // calling test.
  void write_old_state(const Manifest& manifest) {
    ASSERT_TRUE(write_json_atomically(layout_.state_dir / kStateFileName, to_json(InstallState{manifest, {}})));
    old_state_bytes_ = read_file(layout_.state_dir / kStateFileName);
  }
  // chattr +i, or false where the file system cannot do it.
  bool make_immutable(const fs::path& p) {
    // Setting the flag needs a privilege as well as a file system that supports it, so an
    // unprivileged run also gets false. Only a path that really took the flag is listed for
    // TearDown.
    if (std::system(("chattr +i '" + p.string() + "' 2>/dev/null").c_str()) != 0) return false;
    immutable_.push_back(p);
    return true;
  }

  // Everything in the install folder but the state folder; folders end in "/".
  std::set<std::string> tree() const {
    std::set<std::string> out;
    for (auto it = fs::recursive_directory_iterator(root_); it != fs::recursive_directory_iterator(); ++it) {
      const auto relative = fs::relative(it->path(), root_).generic_string();
      if (relative == kStateDirName) {
        // Skipping the entry alone would still let the iterator descend into the state folder on
        // its next step.
        it.disable_recursion_pending();
        continue;
      }
      // symlink_status looks at the entry itself, so a link to a folder would be listed without
      // the slash and not pass for a real folder.
      out.insert(it->symlink_status().type() == fs::file_type::directory ? relative + "/" : relative);
    }
    return out;
  }
  // Lists the direct entries only, folders as well as files, so a chunk store or staging folder
  // that is still there shows up by name.
  std::set<std::string> state_dir_names() const {
    std::set<std::string> out;
    for (const auto& e : fs::directory_iterator(layout_.state_dir)) out.insert(e.path().filename().string());
    return out;
  }
  std::string pending_bytes() const { return read_file(layout_.state_dir / kPendingFileName); }

  // Parent of the install folder; TearDown deletes it with everything inside.
  fs::path dir_;
  fs::path root_;
  InstallLayout layout_;
  std::string old_state_bytes_;
  int staged_count_ = 0;
  // Paths whose immutable flag TearDown has to clear before it can delete them.
  std::vector<fs::path> immutable_;
};

TEST_F(CommitTest, PlacesStagedFilesRemovesTheRestAndRecordsTheNewInstall) {
  const std::string exe = zb::testing::random_bytes(3000, 1);
  const std::string deep = zb::testing::random_bytes(700, 2);
  write_old_state(
      make_manifest({{"bin/game.exe", "old exe"}, {"data/keep.pak", "K"}, {"data/old.pak", "O"}}, "bin/game.exe"));
  put("bin/game.exe", "old exe");
  // A read-only target must not stop the update: on Linux a rename needs write access to the
  // folder, not to the file it replaces.
  fs::permissions(root_ / "bin/game.exe", fs::perms::owner_read | fs::perms::group_read);  // write-protected
  put("data/keep.pak", "K");
  put("data/old.pak", "O");
  // Three leftovers of earlier runs: a record that is not even JSON, a chunk, and a staged file
  // that no StagedFile names. The commit has to get past them and sweep them away.
  write_file(layout_.state_dir / kPendingFileName, "left by an earlier crash");
  write_file(layout_.chunks_dir / std::string(64, 'a'), "chunk");
  write_file(layout_.tmp_dir / "99.tmp", "stale");

  const Manifest manifest =
      make_manifest({{"bin/game.exe", exe}, {"data/keep.pak", "K"}, {"new/sub/deep.dat", deep}}, "bin/game.exe");
  ScanPlan plan;
  plan.to_build = {"bin/game.exe", "new/sub/deep.dat"};
  plan.removals = {"data/old.pak"};
  // Taken over as they are, not measured again; a placed file's entry is replaced.
  plan.stamps = {{"data/keep.pak", {1, 100}}, {"bin/game.exe", {9, 900}}};
  plan.files_checked = 3;

  const auto summary =
      commit(manifest, plan, {stage("bin/game.exe", exe), stage("new/sub/deep.dat", deep)});
  ASSERT_TRUE(summary) << summary.error().display();
  // The 3 is plan.files_checked, the 2 stands for the two staged files and the 1 for the planned
  // removal.
  EXPECT_EQ(*summary, (PatchSummary{"2.0.0", 3, 2, 1, 0, 0, 0}));

  EXPECT_EQ(tree(), (std::set<std::string>{"bin/", "bin/game.exe", "data/", "data/keep.pak", "new/", "new/sub/",
                                           "new/sub/deep.dat"}));
  EXPECT_EQ(read_file(root_ / "bin/game.exe"), exe);
  EXPECT_EQ(read_file(root_ / "new/sub/deep.dat"), deep);

  // Measured after the commit, because the record must describe the files in their final place.
  // keep.pak, in contrast, must come back with the plan's made-up {1, 100}, which shows that the
  // commit did not measure it.
  const auto exe_stamp = measure_stamp(root_ / "bin/game.exe");
  const auto deep_stamp = measure_stamp(root_ / "new/sub/deep.dat");
  ASSERT_TRUE(exe_stamp && deep_stamp);
  // 3000 bytes, not the 7 of "old exe", so the stamp belongs to the new contents.
  EXPECT_EQ(exe_stamp->size, exe.size());
  EXPECT_EQ(
      load_state(root_),
      (InstallState{manifest,
                    {{"bin/game.exe", *exe_stamp}, {"data/keep.pak", {1, 100}}, {"new/sub/deep.dat", *deep_stamp}}}));
  // pending.json, the chunk store, the staging folder and every temporary file are gone.
  EXPECT_EQ(state_dir_names(), std::set<std::string>{"state.json"});
}

TEST_F(CommitTest, NothingToChangeStillRecordsTheInstallAndClearsTheRunsFolders) {
  const Manifest manifest = make_manifest({{"game.exe", "exe"}}, "game.exe");
  put("game.exe", "exe");
  write_file(layout_.chunks_dir / std::string(64, 'b'), "chunk");
  // record_matches keeps its default here and there is no state.json yet, so the commit has to
  // write one even though no file changes.
  ScanPlan plan;
  plan.stamps = {{"game.exe", *measure_stamp(root_ / "game.exe")}};
  plan.files_checked = 1;

  const auto summary = commit(manifest, plan, {});
  ASSERT_TRUE(summary) << summary.error().display();
  EXPECT_EQ(*summary, (PatchSummary{"2.0.0", 1, 0, 0, 0, 0, 0}));
  EXPECT_EQ(load_state(root_), (InstallState{manifest, plan.stamps}));
  EXPECT_EQ(state_dir_names(), std::set<std::string>{"state.json"});
  EXPECT_EQ(tree(), std::set<std::string>{"game.exe"});
}

// A commit that changes no path writes no interrupted-update record, and one
// whose record would say again what the install record says leaves it as it
// is. Every write in an unchangeable state folder fails, so a commit that
// tries one says which.
TEST_F(CommitTest, OnlyTheRecordsThatWouldChangeAreWritten) {
  const Manifest manifest = make_manifest({{"game.exe", "exe"}}, "game.exe");
  struct Case {
    const char* name;
    bool record_matches;
    bool places;
    std::vector<std::string> removals;
    std::vector<std::string> gone;
    const char* written;  // the record the commit writes first; none: it writes nothing
  };
  // record_matches is true in four of the five rows, yet three of those still expect pending.json:
  // a path to place, remove or prune needs the interrupted-update record whatever the install
  // record says. Only the row with no work and a matching record expects no write.
  const Case cases[] = {
      {"nothing changes and the record holds it", true, false, {}, {}, nullptr},
      {"nothing changes but the record differs", false, false, {}, {}, "state.json"},
      {"a file to place", true, true, {}, {}, "pending.json"},
      {"a file to remove", true, false, {"old.dat"}, {}, "pending.json"},
      {"folders to prune", true, false, {}, {"g/h/left.dat"}, "pending.json"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    put("game.exe", "exe");
    put("old.dat", "old");
    // Left empty in every round, but only the last case names a file below it in gone, so only
    // there is it something to prune.
    fs::create_directories(root_ / "g/h");
    ScanPlan plan;
    plan.stamps = {{"game.exe", *measure_stamp(root_ / "game.exe")}};
    plan.removals = c.removals;
    plan.gone = c.gone;
    plan.record_matches = c.record_matches;
    plan.files_checked = 1;
    std::vector<StagedFile> staged;
    if (c.places) {
      plan.to_build = {"game.exe"};
      staged.push_back(stage("game.exe", "exe"));
    }
    // The flag guards the direct entries of the state folder: no record or temporary file can be
    // created there and no subfolder removed. The staging folder therefore survives the successful
    // first round, and later rounds can still stage into it.
    if (!make_immutable(layout_.state_dir)) GTEST_SKIP() << "no immutable folders on this file system";
    const auto summary = commit(manifest, plan, std::move(staged));
    // Cleared before the result is checked, so the next round can write again. If this fails, the
    // test ends with the path still listed and TearDown tries once more.
    ASSERT_EQ(std::system(("chattr -i '" + layout_.state_dir.string() + "'").c_str()), 0);
    immutable_.clear();
    if (c.written == nullptr) {
      EXPECT_TRUE(summary) << summary.error().display();
      EXPECT_TRUE(fs::exists(root_ / "old.dat"));
    } else {
      ASSERT_FALSE(summary);
      EXPECT_EQ(summary.error().kind(), PatchError::Kind::Io);
      // A record is first written to a temporary file beside it, so creating that file is what
      // gets refused, and its name, such as state.json.tmp, tells which record the commit tried
      // first.
      EXPECT_NE(summary.error().display().find(std::string(c.written) + ".tmp"), std::string::npos)
          << summary.error().display();
    }
  }
}

// A left-over interrupted-update record goes at the end of a commit that
// changes nothing, and the install record stays the very file it was.
TEST_F(CommitTest, ACommitThatChangesNothingRemovesALeftOverInterruptedRecordOnly) {
  const Manifest manifest = make_manifest({{"game.exe", "exe"}}, "game.exe");
  put("game.exe", "exe");
  ScanPlan plan;
  plan.stamps = {{"game.exe", *measure_stamp(root_ / "game.exe")}};
  plan.record_matches = true;
  plan.files_checked = 1;
  const auto state = layout_.state_dir / kStateFileName;
  ASSERT_TRUE(write_json_atomically(state, to_json(InstallState{manifest, plan.stamps})));
  write_file(layout_.state_dir / kPendingFileName, R"({"files":["game.exe"]})");
  struct stat before {};
  ASSERT_EQ(::stat(state.c_str(), &before), 0);

  const auto summary = commit(manifest, plan, {});
  ASSERT_TRUE(summary) << summary.error().display();
  EXPECT_EQ(*summary, (PatchSummary{"2.0.0", 1, 0, 0, 0, 0, 0}));
  struct stat after {};
  ASSERT_EQ(::stat(state.c_str(), &after), 0);
  // An atomic write puts a new file in place by renaming, which would change the inode number.
  // Equal numbers show that state.json was left alone, which equal contents could not.
  EXPECT_EQ(after.st_ino, before.st_ino);
  EXPECT_EQ(load_state(root_), (InstallState{manifest, plan.stamps}));
  EXPECT_EQ(state_dir_names(), std::set<std::string>{"state.json"});
}

TEST_F(CommitTest, RemovalsPruneOnlyTheFoldersTheyEmpty) {
  const Manifest manifest = make_manifest({{"game.exe", "exe"}}, "game.exe");
  put("game.exe", "exe");
  put("a/b/c.dat", "1");
  put("x/y/z.dat", "2");
  put("x/other.dat", "3");
  put("top.dat", "4");
  fs::create_directories(root_ / "m/n");  // holds the planned file no more
  ScanPlan plan;
  // One case each: a/b/c.dat empties both a/b and a; m/n/gone.dat is missing but its empty folders
  // still go; top.dat lies directly in the root; x/y/z.dat empties x/y, while x stays because of
  // other.dat.
  plan.removals = {"a/b/c.dat", "m/n/gone.dat", "top.dat", "x/y/z.dat"};
  fs::create_directories(root_ / "g/h");  // emptied by a removal stopped before its prune
  plan.gone = {"g/h/left.dat"};
  plan.files_checked = 1;

  const auto summary = commit(manifest, plan, {});
  ASSERT_TRUE(summary) << summary.error().display();
  // The four planned removals make the 4; the path in gone has its folders pruned but adds nothing
  // to the count.
  EXPECT_EQ(summary->files_removed, 4u);  // the missing one counts as planned
  // A file already gone (a removal stopped before its prune) leaves its
  // folders to prune all the same; the install folder always stays.
  EXPECT_EQ(tree(), (std::set<std::string>{"game.exe", "x/", "x/other.dat"}));
}

// Checks the climb from a removed file's folder up towards the root. None of the cases creates the
// named file, since the function is meant to run once the file is gone.
TEST(PruneEmptyDirs, ClimbsUntilAFolderStaysAndNeverRemovesTheRoot) {
  struct Case {
    const char* name;
    std::vector<std::string> dirs;   // made under the root
    std::vector<std::string> files;  // made under the root
    std::string root_suffix;         // how the root is written
    std::string file;                // relative to the root, as written
    std::set<std::string> left;      // what remains under the root
  } cases[] = {
      {"both emptied folders go", {"a/b"}, {}, "", "a/b/c.dat", {}},
      {"stops below a folder that still holds a file", {"a/b"}, {"a/keep"}, "", "a/b/c.dat", {"a/", "a/keep"}},
      {"a file directly in the root", {}, {}, "", "c.dat", {}},
      {"root written with a trailing separator", {"a"}, {}, "/", "a/c.dat", {}},
      {"file written with doubled separators", {"a/b"}, {}, "", "a//b//c.dat", {}},
      // What a kill between two of its rmdir calls leaves.
      {"the climb starts at the deepest folder still there", {"a/b"}, {}, "", "a/b/c/d/e.dat", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto base = zb::testing::make_temp_dir("prune");
    const auto root = base / "root";
    fs::create_directories(root);
    for (const auto& d : c.dirs) fs::create_directories(root / d);
    for (const auto& f : c.files) write_file(root / f, "x");

    // Joined as strings so that a trailing or doubled separator reaches the function as written.
    // In the "/" case only the root argument ends in one, so the two arguments spell the root
    // differently.
    prune_empty_dirs(root.string() + c.root_suffix, root.string() + "/" + c.file);

    // Checked first because most cases empty the root completely, and it must still be there.
    ASSERT_TRUE(fs::is_directory(root));
    std::set<std::string> left;
    for (const auto& e : fs::recursive_directory_iterator(root)) {
      const auto relative = fs::relative(e.path(), root).generic_string();
      left.insert(e.is_directory() ? relative + "/" : relative);
    }
    EXPECT_EQ(left, c.left);
    fs::remove_all(base);
  }
  // A bare file name has no folder to climb from.
  prune_empty_dirs("root", "c.dat");
}

TEST_F(CommitTest, RenameRefusedTwiceStopsWithTheInterruptedUpdateRecorded) {
  write_old_state(make_manifest({{"a.dat", "old a"}, {"b/locked.dat", "old b"}}, "a.dat"));
  put("a.dat", "old a");
  put("b/locked.dat", "old b");
  put("old.dat", "old");
  fs::permissions(root_ / "b/locked.dat", fs::perms::owner_read);
  // The mode has to be set before the flag, since an immutable file refuses chmod too. The flag
  // then blocks a rename over the file whatever its mode is.
  if (!make_immutable(root_ / "b/locked.dat")) GTEST_SKIP() << "chattr +i is not available here";

  const Manifest manifest = make_manifest({{"a.dat", "new a"}, {"b/locked.dat", "new b"}, {"c.dat", "c"}}, "a.dat");
  ScanPlan plan;
  plan.to_build = {"a.dat", "b/locked.dat", "c.dat"};
  plan.removals = {"c.dat", "old.dat"};  // c.dat in both lists: recorded once
  plan.files_checked = 3;
  // Kept in a variable so the test can look at the staged file afterwards; the commit must stop at
  // b/locked.dat before it reaches this one.
  const auto staged_c = stage("c.dat", "c");
  const auto r =
      commit(manifest, plan, {stage("a.dat", "new a"), stage("b/locked.dat", "new b"), staged_c});

  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().display(), "replacing (is the game still running?) " + (root_ / "b/locked.dat").string() +
                                     ": Operation not permitted (os error 1)");
  // The union of to_build and removals in path order: three files to build and two to remove give
  // four names, because c.dat is in both.
  EXPECT_EQ(pending_bytes(), R"({"files":["a.dat","b/locked.dat","c.dat","old.dat"]})");
  EXPECT_EQ(read_file(layout_.state_dir / kStateFileName), old_state_bytes_);
  // Done steps stay done; nothing after the failure happened.
  EXPECT_EQ(read_file(root_ / "a.dat"), "new a");
  EXPECT_EQ(read_file(root_ / "b/locked.dat"), "old b");
  EXPECT_EQ(read_file(staged_c.staged), "c");
  // old.dat is still there, so a removal that blocks no new file had not run when the placing
  // failed.
  EXPECT_EQ(tree(), (std::set<std::string>{"a.dat", "b/", "b/locked.dat", "old.dat"}));
  // The chunk store survives a failed commit; it is cleared only after a successful one.
  EXPECT_TRUE(fs::is_directory(layout_.chunks_dir));
}

// The two targets fail differently. Creating blocker meets a file of that name, which is EEXIST
// (17); creating blocker/sub has to pass through that file as if it were a folder, which is
// ENOTDIR (20).
TEST_F(CommitTest, ParentThatCannotBeCreatedFailsAndAnUnplannedFileInTheWayStays) {
  struct Case {
    std::string target;
    std::string failing;  // the folder named in the error
    std::string reason;
  } cases[] = {
      {"blocker/file.dat", "blocker", "File exists (os error 17)"},
      {"blocker/sub/file.dat", "blocker/sub", "Not a directory (os error 20)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.target);
    put("blocker", "made by the game");  // not a planned removal
    const Manifest manifest = make_manifest({{c.target, "new"}}, c.target);
    ScanPlan plan;
    plan.to_build = {c.target};
    plan.files_checked = 1;
    const auto r = commit(manifest, plan, {stage(c.target, "new")});
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().display(), "creating " + (root_ / c.failing).string() + ": " + c.reason);
    EXPECT_EQ(read_file(root_ / "blocker"), "made by the game");
    // The failed first round leaves its pending.json behind, so the second round also shows that
    // an older record is replaced, not added to.
    EXPECT_EQ(pending_bytes(), R"({"files":[")" + c.target + R"("]})");
  }
}

// Both directions need removals before placing: the file a must go before a folder a can hold
// inner.dat, and b/x.dat and b/y/z.dat must go, with the folders they empty, before a file can
// take the name b.
TEST_F(CommitTest, PathsThatTurnFromFileToFolderAndBackAreCleared) {
  write_old_state(make_manifest({{"a", "file a"}, {"b/x.dat", "x"}, {"b/y/z.dat", "z"}}, "a"));
  put("a", "file a");
  put("b/x.dat", "x");
  put("b/y/z.dat", "z");

  const Manifest manifest = make_manifest({{"a/inner.dat", "inner"}, {"b", "file b"}}, "b");
  ScanPlan plan;
  plan.to_build = {"a/inner.dat", "b"};
  plan.removals = {"a", "b/x.dat", "b/y/z.dat"};
  plan.files_checked = 2;
  const auto summary = commit(manifest, plan, {stage("a/inner.dat", "inner"), stage("b", "file b")});

  ASSERT_TRUE(summary) << summary.error().display();
  EXPECT_EQ(summary->files_removed, 3u);  // each planned removal once
  EXPECT_EQ(tree(), (std::set<std::string>{"a/", "a/inner.dat", "b"}));
  EXPECT_EQ(read_file(root_ / "a/inner.dat"), "inner");
  EXPECT_EQ(read_file(root_ / "b"), "file b");
  const auto state = load_state(root_);
  ASSERT_TRUE(state);
  // The plan carried no stamps, so these two come from the two placed files.
  EXPECT_EQ(state->stamps.size(), 2u);
}

TEST_F(CommitTest, AFolderThatStillHoldsUnplannedFilesIsNotCleared) {
  write_old_state(make_manifest({{"b/x.dat", "x"}, {"b/y/z.dat", "z"}}, "b/x.dat"));
  put("b/x.dat", "x");
  put("b/y/z.dat", "z");
  // This file is in neither the old manifest nor the plan. It keeps b from being pruned, so the
  // rename of the new file onto b meets a folder.
  put("b/made-by-game.log", "the player's");

  const Manifest manifest = make_manifest({{"b", "file b"}}, "b");
  ScanPlan plan;
  plan.to_build = {"b"};
  plan.removals = {"b/x.dat", "b/y/z.dat"};
  plan.files_checked = 1;
  const auto r = commit(manifest, plan, {stage("b", "file b")});

  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().display(),
            "replacing (is the game still running?) " + (root_ / "b").string() + ": Is a directory (os error 21)");
  // Only what the plan removes went; the record of the interrupted update names it.
  EXPECT_EQ(tree(), (std::set<std::string>{"b/", "b/made-by-game.log"}));
  EXPECT_EQ(pending_bytes(), R"({"files":["b","b/x.dat","b/y/z.dat"]})");
  EXPECT_EQ(read_file(layout_.state_dir / kStateFileName), old_state_bytes_);
}

TEST_F(CommitTest, RecordThatCannotBeWrittenEndsTheCommitAtThatStep) {
  struct Case {
    const char* record;
    // pending.json is written before the first path changes and state.json after the last, so the
    // record that fails decides which tree is left.
    bool files_changed;  // whether placing and removing happened before the failure
  } cases[] = {{"pending.json", false}, {"state.json", true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.record);
    put("old.dat", "old");
    // A record that no rename may replace.
    const auto blocker = layout_.state_dir / c.record;
    write_file(blocker, "held");
    // Only the record is immutable, not its folder, so the temporary file can still be written and
    // the failure comes at the rename over the record. That is why the message says "replacing".
    if (!make_immutable(blocker)) GTEST_SKIP() << "chattr +i is not available here";
    const Manifest manifest = make_manifest({{"new.dat", "new"}}, "new.dat");
    ScanPlan plan;
    plan.to_build = {"new.dat"};
    plan.removals = {"old.dat"};
    plan.files_checked = 1;

    const auto r = commit(manifest, plan, {stage("new.dat", "new")});
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().display(), "replacing " + blocker.string() + ": Operation not permitted (os error 1)");
    EXPECT_EQ(read_file(blocker), "held");
    EXPECT_EQ(tree(), c.files_changed ? std::set<std::string>{"new.dat"} : std::set<std::string>{"old.dat"});
    // In the other round pending.json is the blocker itself and still reads "held".
    if (c.files_changed) {
      EXPECT_EQ(pending_bytes(), R"({"files":["new.dat","old.dat"]})");
    }
    EXPECT_TRUE(fs::is_directory(layout_.chunks_dir));

    // Resets the folder for the next round. Deleting needs the flag cleared first, and fs::remove
    // accepts a path that does not exist, such as new.dat after the first round.
    ASSERT_EQ(std::system(("chattr -i '" + blocker.string() + "'").c_str()), 0);
    fs::remove(blocker);
    fs::remove(layout_.state_dir / kPendingFileName);
    fs::remove(root_ / "new.dat");
  }
}

TEST_F(CommitTest, PlacedFileWithoutAStampIsReportedAsVanished) {
  const Manifest manifest = make_manifest({{"new.dat", "new"}}, "new.dat");
  ScanPlan plan;
  plan.to_build = {"new.dat"};
  plan.files_checked = 1;
  const auto staged = stage("new.dat", "new");
  // A last-write time before 1970 gives no stamp; the rename keeps the time.
  const timespec times[2] = {{0, UTIME_OMIT}, {-86400, 0}};
  // UTIME_OMIT leaves the access time alone; the second entry sets the last-write time to 86400
  // seconds, one day, before the epoch.
  ASSERT_EQ(::utimensat(AT_FDCWD, staged.staged.c_str(), times, 0), 0);
  struct stat st {};
  // Read back because a file system may accept the call and still store another time, and then the
  // file would get a stamp.
  if (::stat(staged.staged.c_str(), &st) != 0 || st.st_mtim.tv_sec != -86400) {
    GTEST_SKIP() << "file system cannot keep times before 1970";
  }

  const auto r = commit(manifest, plan, {staged});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), PatchError::integrity("new.dat vanished after it was written"));
  EXPECT_EQ(r.error().display(), "integrity check failed: new.dat vanished after it was written");
  // The file was placed but the install record was not written, so a file without a stamp never
  // ends up in state.json.
  EXPECT_FALSE(fs::exists(layout_.state_dir / kStateFileName));
}

TEST_F(CommitTest, ChunkStoreThatCannotBeRemovedDoesNotFailTheCommit) {
  const Manifest manifest = make_manifest({{"game.exe", "exe"}}, "game.exe");
  const auto chunk = layout_.chunks_dir / std::string(64, 'c');
  write_file(chunk, "held");
  // An immutable chunk cannot be unlinked, so its folder cannot be emptied or removed either.
  if (!make_immutable(chunk)) GTEST_SKIP() << "chattr +i is not available here";
  ScanPlan plan;
  plan.to_build = {"game.exe"};
  plan.files_checked = 1;

  const auto summary = commit(manifest, plan, {stage("game.exe", "exe")});
  ASSERT_TRUE(summary) << summary.error().display();
  EXPECT_TRUE(load_state(root_));
  // pending.json and the staging folder are gone all the same: failing to remove the chunk store
  // does not stop the rest of the cleanup.
  EXPECT_EQ(state_dir_names(), (std::set<std::string>{"chunks", "state.json"}));
  EXPECT_EQ(read_file(chunk), "held");
}

}  // namespace
}  // namespace zb::patch
