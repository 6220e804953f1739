#include "zb-patch/uninstall.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "common/unique_fd.hpp"
#include "tests/support/engine_fixture.hpp"
#include "tests/support/paths.hpp"
#include "tests/support/returns_in_time.hpp"
#include "zb-patch/chunk_hash.hpp"
#include "zb-patch/chunker.hpp"
#include "zb-patch/install_records.hpp"
#include "zb-patch/layout.hpp"
#include "zb-patch/rules.hpp"
#include "zb-patch/src/by_path.hpp"
#include "zb-patch/stamp.hpp"

namespace zb::patch {
namespace {

using zb::testing::read_file;
using zb::testing::write_file;

namespace fs = std::filesystem;

using Files = std::map<std::string, std::string>;

// A manifest whose entries are the chunks of the given contents.
Manifest make_manifest(const Files& files, const std::string& launch) {
  return zb::testing::manifest_of(files, "1.0.0", launch);
}

std::string damaged_text(std::string_view record, const fs::path& state_dir) {
  return "invalid manifest: the " + std::string(record) + " in " + state_dir.string() +
         " is damaged, so the game's files are unknown; install the game again, then uninstall it";
}

// Paths longer than PATH_MAX cannot be handed to the system whole: these go
// one folder at a time, as a player's deep install folder needs.
common::UniqueFd open_folder_at(int at, const std::string& name, bool create) {
  if (create) (void)::mkdirat(at, name.c_str(), 0755);
  return common::UniqueFd(::openat(at, name.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
}

void put_deep(const fs::path& root, const std::string& relative, std::string_view bytes) {
  common::UniqueFd dir(::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  ASSERT_TRUE(dir.valid()) << root;
  std::size_t start = 0;
  for (auto slash = relative.find('/'); slash != std::string::npos; slash = relative.find('/', start)) {
    dir = open_folder_at(dir.get(), relative.substr(start, slash - start), true);
    ASSERT_TRUE(dir.valid()) << relative;
    start = slash + 1;
  }
  common::UniqueFd file(
      ::openat(dir.get(), relative.substr(start).c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
  ASSERT_TRUE(file.valid()) << relative;
  ASSERT_EQ(::write(file.get(), bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
}

// Everything below the open folder; folders end in "/".
void list_deep(int dir, const std::string& prefix, std::set<std::string>& out) {
  DIR* listing = ::fdopendir(::dup(dir));
  ASSERT_NE(listing, nullptr);
  std::vector<std::pair<std::string, bool>> entries;
  while (const dirent* e = ::readdir(listing)) {
    const std::string name = e->d_name;
    if (name == "." || name == "..") continue;
    struct stat st {};
    ASSERT_EQ(::fstatat(dir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW), 0);
    entries.emplace_back(name, S_ISDIR(st.st_mode));
  }
  ::closedir(listing);
  for (const auto& [name, is_dir] : entries) {
    out.insert(prefix + name + (is_dir ? "/" : ""));
    if (is_dir) list_deep(open_folder_at(dir, name, false).get(), prefix + name + "/", out);
  }
}

std::set<std::string> deep_tree(const fs::path& root) {
  std::set<std::string> out;
  common::UniqueFd dir(::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (dir.valid()) list_deep(dir.get(), "", out);
  return out;
}

class UninstallTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = zb::testing::make_temp_dir("uninstall");
    root_ = dir_ / "Game";
    state_dir_ = root_ / kStateDirName;
    fs::create_directories(state_dir_);
  }
  void TearDown() override {
    for (const auto& p : immutable_) std::system(("chattr -i '" + p.string() + "' 2>/dev/null").c_str());
    // remove_all gives up on a tree deeper than PATH_MAX; rm walks it.
    std::error_code ec;
    fs::remove_all(dir_, ec);
    if (ec) {
      EXPECT_EQ(std::system(("rm -rf '" + dir_.string() + "'").c_str()), 0);
    }
  }

  void put(const std::string& relative, std::string_view bytes) {
    fs::create_directories((root_ / relative).parent_path());
    write_file(root_ / relative, bytes);
  }
  // The files on disk and the install record naming them.
  void install(const Files& files) {
    for (const auto& [path, bytes] : files) put(path, bytes);
    write_state(make_manifest(files, files.begin()->first));
  }
  void write_state(const Manifest& manifest) {
    ASSERT_TRUE(write_json_atomically(state_dir_ / kStateFileName, to_json(InstallState{manifest, {}})));
  }
  void write_pending(std::set<std::string> files) {
    ASSERT_TRUE(write_json_atomically(state_dir_ / kPendingFileName, to_json(Pending{std::move(files)})));
  }
  // chattr +i, or false where the file system cannot do it.
  bool make_immutable(const fs::path& p) {
    if (std::system(("chattr +i '" + p.string() + "' 2>/dev/null").c_str()) != 0) return false;
    immutable_.push_back(p);
    return true;
  }
  void make_mutable(const fs::path& p) { ASSERT_EQ(std::system(("chattr -i '" + p.string() + "'").c_str()), 0); }

  // Everything in the install folder; folders end in "/".
  std::set<std::string> tree() const {
    std::set<std::string> out;
    if (!fs::exists(root_)) return out;
    for (auto it = fs::recursive_directory_iterator(root_); it != fs::recursive_directory_iterator(); ++it) {
      const auto relative = it->path().lexically_relative(root_).generic_string();
      out.insert(it->symlink_status().type() == fs::file_type::directory ? relative + "/" : relative);
    }
    return out;
  }

  fs::path dir_;
  fs::path root_;
  fs::path state_dir_;
  std::vector<fs::path> immutable_;
};

TEST_F(UninstallTest, FolderWithoutAStateFolderIsNeverTouched) {
  // A real state folder elsewhere whose record names this folder's file.
  const auto elsewhere = dir_ / "elsewhere";
  fs::create_directories(elsewhere / kStateDirName);
  ASSERT_TRUE(write_json_atomically(elsewhere / kStateDirName / kStateFileName,
                                    to_json(InstallState{make_manifest({{"game.exe", "exe"}}, "game.exe"), {}})));
  struct Case {
    const char* name;
    void (*prepare)(const fs::path& state_dir, const fs::path& elsewhere);
    bool folder_gone;
  } cases[] = {
      {"no state folder", [](const fs::path&, const fs::path&) {}, false},
      {"state folder is a file", [](const fs::path& s, const fs::path&) { write_file(s, "x"); }, false},
      {"state folder is a link",
       [](const fs::path& s, const fs::path& e) { fs::create_directory_symlink(e / kStateDirName, s); }, false},
      {"install folder missing", [](const fs::path& s, const fs::path&) { fs::remove_all(s.parent_path()); }, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(root_);
    put("game.exe", "exe");
    c.prepare(state_dir_, elsewhere);
    const auto before = tree();

    const auto r = uninstall_game_files(root_);
    ASSERT_TRUE(r) << r.error().display();
    EXPECT_EQ(*r, (UninstallOutcome{0, c.folder_gone}));
    EXPECT_EQ(tree(), before);
  }
  EXPECT_TRUE(fs::exists(elsewhere / kStateDirName / kStateFileName));
}

TEST_F(UninstallTest, RemovesTheGameButKeepsChangedPlayerDataAndFilesTheGameMade) {
  const std::string ini = zb::testing::random_bytes(2000, 1);
  const std::string save = zb::testing::random_bytes(2000, 2);
  std::string changed_save = save;
  changed_save[1500] ^= 1;
  install({{"bin/game.exe", "exe"},
           {"data/a.pak", zb::testing::random_bytes(3000, 3)},
           {"data/sub/b.pak", "b"},
           {"old/gone.pak", "gone"},
           {"Saved/Config/Game.ini", ini},
           {"Saved/SaveGames/first.sav", save},
           {"Saved/broken.sav", "x"}});
  fs::permissions(root_ / "bin/game.exe", fs::perms::owner_read);  // write-protected
  fs::remove(root_ / "old/gone.pak");                              // already missing; old/ is left empty
  write_file(root_ / "Saved/SaveGames/first.sav", changed_save);   // the player played on
  fs::remove(root_ / "Saved/broken.sav");
  fs::create_directory(root_ / "Saved/broken.sav");  // cannot be read as a file
  write_pending({"data/a.pak", "extra/from-pending.dat", "Saved/pending-only.sav"});
  put("extra/from-pending.dat", "half an update");
  put("Saved/pending-only.sav", "named only by the interrupted update");
  put("screenshots/shot.png", "made by the game");
  // What a run leaves in the state folder.
  write_file(state_dir_ / kLockFileName, "");
  fs::create_directories(state_dir_ / kChunksDirName);
  write_file(state_dir_ / kChunksDirName / std::string(64, 'a'), "chunk");
  write_file(state_dir_ / kChunksDirName / (std::string(64, 'b') + ".part"), "part");
  fs::create_directories(state_dir_ / kTmpDirName);
  write_file(state_dir_ / kTmpDirName / "0.tmp", "staged");
  write_file(state_dir_ / "state.json.tmp", "half");

  const auto r = uninstall_game_files(root_);
  ASSERT_TRUE(r) << r.error().display();
  // game.exe, a.pak, b.pak, Game.ini (as installed) and the pending-only file.
  EXPECT_EQ(*r, (UninstallOutcome{5, false}));
  EXPECT_EQ(tree(),
            (std::set<std::string>{"Saved/", "Saved/SaveGames/", "Saved/SaveGames/first.sav", "Saved/broken.sav/",
                                   "Saved/pending-only.sav", "screenshots/", "screenshots/shot.png"}));
  EXPECT_EQ(read_file(root_ / "Saved/SaveGames/first.sav"), changed_save);
}

// Saved data that is not a regular file is never read, so nothing endless
// holds the uninstall up; it counts as changed by the player and stays.
TEST_F(UninstallTest, SavedDataThatIsNoRegularFileIsKeptUnread) {
  const std::string save = zb::testing::random_bytes(2000, 7);
  install({{"game.exe", "exe"},
           {"Saved/endless.sav", save},
           {"Saved/copy.sav", save},
           {"Saved/pipe.sav", save},
           {"Saved/as-installed.sav", save}});
  const auto elsewhere = dir_ / "elsewhere";
  fs::create_directories(elsewhere);
  write_file(elsewhere / "copy.sav", save);  // exactly as installed, behind a link
  fs::remove(root_ / "Saved/endless.sav");
  fs::create_symlink("/dev/zero", root_ / "Saved/endless.sav");
  fs::remove(root_ / "Saved/copy.sav");
  fs::create_symlink(elsewhere / "copy.sav", root_ / "Saved/copy.sav");
  fs::remove(root_ / "Saved/pipe.sav");
  ASSERT_EQ(::mkfifo((root_ / "Saved/pipe.sav").c_str(), 0600), 0);

  const auto r = zb::testing::returns_in_time([&] { return uninstall_game_files(root_); });
  ASSERT_TRUE(r) << r.error().display();
  EXPECT_EQ(*r, (UninstallOutcome{2, false}));
  EXPECT_EQ(tree(), (std::set<std::string>{"Saved/", "Saved/copy.sav", "Saved/endless.sav", "Saved/pipe.sav"}));
  EXPECT_TRUE(fs::is_symlink(root_ / "Saved/copy.sav"));
  EXPECT_EQ(read_file(elsewhere / "copy.sav"), save);
}

// A save whose size differs from the record's is the player's without a
// read: grown to a terabyte of holes, hashing it would take many minutes.
TEST_F(UninstallTest, SavedDataOfAnotherSizeIsKeptUnread) {
  install({{"game.exe", "exe"}, {"Saved/grown.sav", "a small save"}});
  const auto grown = root_ / "Saved/grown.sav";
  if (::truncate(grown.c_str(), off_t{1} << 40) != 0) GTEST_SKIP() << "no sparse file of 1 TiB here";

  const auto r = zb::testing::returns_in_time([&] { return uninstall_game_files(root_); });
  ASSERT_TRUE(r) << r.error().display();
  EXPECT_EQ(*r, (UninstallOutcome{1, false}));
  EXPECT_EQ(tree(), (std::set<std::string>{"Saved/", "Saved/grown.sav"}));
  EXPECT_EQ(fs::file_size(grown), std::uintmax_t{1} << 40);
}

TEST_F(UninstallTest, InterruptedFirstInstallRemovesWhatItsRecordNames) {
  write_pending({"a.dat", "dir/b.dat", "missing/c.dat", "Saved/x.sav"});
  put("a.dat", "a");
  put("dir/b.dat", "b");
  fs::create_directories(root_ / "missing");  // emptied parents are pruned even when the file is gone
  put("Saved/x.sav", "x");                    // no install record, so player data stays

  const auto r = uninstall_game_files(root_);
  ASSERT_TRUE(r) << r.error().display();
  EXPECT_EQ(*r, (UninstallOutcome{2, false}));
  EXPECT_EQ(tree(), (std::set<std::string>{"Saved/", "Saved/x.sav"}));
}

// An update that failed on a name too long for the file system leaves it in
// the interrupted-update record; no such file can exist, so it is not there.
TEST_F(UninstallTest, ANameTooLongForTheFileSystemIsNotThere) {
  std::string cjk;
  for (int i = 0; i < 94; ++i) cjk += "\xE6\x97\xA5";  // 282 bytes
  install({{"game.exe", "exe"}, {"data/a.pak", "a"}});
  write_pending({"game.exe", "data/a.pak", "data/" + cjk + ".pak", cjk + "/inner.pak"});

  const auto r = uninstall_game_files(root_);
  ASSERT_TRUE(r) << r.error().display();
  EXPECT_EQ(*r, (UninstallOutcome{2, true}));
}

// A player moved the install folder so deep that its deepest game files lie
// past PATH_MAX: they are removed all the same, player data among them is
// judged as anywhere else, and only then do the records go.
TEST_F(UninstallTest, GameFilesPastTheLongestPathAreRemoved) {
  fs::path deep_parent = dir_;
  for (char c = 'a'; c < 'a' + 13; ++c) deep_parent /= std::string(243, c);
  root_ = deep_parent / "Game";
  state_dir_ = root_ / kStateDirName;
  fs::create_directories(state_dir_);
  const std::string folders = "deep/" + std::string(243, '0') + "/" + std::string(243, '1') + "/" +
                              std::string(243, '2') + "/";
  const std::string save = zb::testing::random_bytes(3000, 4);
  std::string changed_save = save;
  changed_save[2000] ^= 1;
  const Files files{{"game.exe", "exe"},
                    {folders + std::string(243, 'y') + ".bin", zb::testing::random_bytes(2000, 5)},
                    {folders + "Saved/" + std::string(240, 's') + ".sav", save},
                    {folders + "Saved/" + std::string(240, 't') + ".sav", save}};
  for (const auto& [path, bytes] : files) put_deep(root_, path, bytes);
  put_deep(root_, folders + "Saved/" + std::string(240, 't') + ".sav", changed_save);
  write_state(make_manifest(files, "game.exe"));
  ASSERT_GT((root_ / files.begin()->first).string().size(), std::size_t{PATH_MAX});

  const auto r = uninstall_game_files(root_);
  ASSERT_TRUE(r) << r.error().display();
  EXPECT_EQ(*r, (UninstallOutcome{3, false}));
  std::set<std::string> left;
  for (std::size_t slash = 0; (slash = folders.find('/', slash)) != std::string::npos; ++slash) {
    left.insert(folders.substr(0, slash + 1));
  }
  left.insert(folders + "Saved/");
  left.insert(folders + "Saved/" + std::string(240, 't') + ".sav");
  EXPECT_EQ(deep_tree(root_), left);
}

TEST_F(UninstallTest, InstallFolderLeftEmptyIsRemoved) {
  struct Case {
    const char* name;
    bool with_game;
    std::uint64_t files_removed;
  } cases[] = {{"an installed game", true, 2}, {"only what a failed first run left", false, 0}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::create_directories(state_dir_ / kChunksDirName);
    fs::create_directories(state_dir_ / kTmpDirName);
    write_file(state_dir_ / kChunksDirName / std::string(64, 'a'), "chunk");
    write_file(state_dir_ / kLockFileName, "");
    if (c.with_game) install({{"game.exe", "exe"}, {"Saved/Config/Default.ini", "defaults"}});

    const auto r = uninstall_game_files(root_);
    ASSERT_TRUE(r) << r.error().display();
    EXPECT_EQ(*r, (UninstallOutcome{c.files_removed, true}));
    EXPECT_FALSE(fs::exists(fs::symlink_status(root_)));
    fs::create_directories(state_dir_);
  }
}

TEST_F(UninstallTest, HeldLockIsBusyAndRemovesNothing) {
  install({{"game.exe", "exe"}});
  const auto lock = prepare_install(root_);
  ASSERT_TRUE(lock) << lock.error().display();
  const auto before = tree();

  const auto r = uninstall_game_files(root_);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), PatchError::busy());
  EXPECT_EQ(tree(), before);
}

// Runs lock the folder again and again while uninstalls clear it and remove
// its lock file: a run that locked a file that is no longer the lock file
// must not count as holding the lock, so no two runs ever hold it at once.
TEST_F(UninstallTest, RemovingTheLockFileNeverLetsTwoRunsHoldTheLock) {
  constexpr int kUninstalls = 2000;
  constexpr int kRuns = 3;
  std::atomic<int> holders{0};
  std::atomic<bool> overlapped{false};
  std::atomic<int> uninstalls{0};
  std::atomic<bool> stop{false};
  std::vector<std::thread> runs;
  for (int n = 0; n < kRuns; ++n) {
    runs.emplace_back([&, n] {
      const auto mark = state_dir_ / ("run-" + std::to_string(n));
      while (!stop) {
        auto lock = prepare_install(root_);
        if (!lock) continue;  // Busy, or the folder went just now
        if (holders.fetch_add(1) != 0) overlapped = true;
        // A little file work under the lock, as a run does.
        write_file(mark, "held");
        if (read_file(mark) != "held") overlapped = true;
        fs::remove(mark);
        holders.fetch_sub(1);
      }
    });
  }
  while (uninstalls < kUninstalls && !overlapped) {
    if (uninstall_game_files(root_)) ++uninstalls;
  }
  stop = true;
  for (auto& t : runs) t.join();
  EXPECT_FALSE(overlapped) << "after " << uninstalls << " uninstalls";
}

TEST_F(UninstallTest, DamagedRecordsStopBeforeAnythingIsRemoved) {
  const Manifest good = make_manifest({{"game.exe", "exe"}}, "game.exe");
  Manifest broken = good;
  broken.launch = "elsewhere.exe";  // breaks a manifest rule
  struct Case {
    const char* name;
    std::string state;    // empty: none
    std::string pending;  // empty: none
    std::string_view record;
    bool oversized = false;  // the record given grown to a sparse TiB
  } cases[] = {
      {"install record not JSON", "{\"manifest\":", "", "install record"},
      {"install record breaking a rule", to_json(InstallState{broken, {}}), "", "install record"},
      {"no install record, interrupted one damaged", "", "[]", "record of an interrupted update"},
      {"interrupted update not JSON", to_json(InstallState{good, {}}), "{\"files\":[\"a\",",
       "record of an interrupted update"},
      {"interrupted update leaving the folder", to_json(InstallState{good, {}}), R"({"files":["../escape"]})",
       "record of an interrupted update"},
      {"install record larger than any install writes", to_json(InstallState{good, {}}), "", "install record", true},
      {"interrupted update larger than any install writes", to_json(InstallState{good, {}}), R"({"files":[]})",
       "record of an interrupted update", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(root_);
    fs::create_directories(state_dir_);
    put("game.exe", "exe");
    if (!c.state.empty()) write_file(state_dir_ / kStateFileName, c.state);
    if (!c.pending.empty()) write_file(state_dir_ / kPendingFileName, c.pending);
    if (c.oversized) {
      const auto grown = state_dir_ / (c.pending.empty() ? kStateFileName : kPendingFileName);
      ASSERT_EQ(::truncate(grown.c_str(), off_t{1} << 40), 0);
    }
    write_file(state_dir_ / kLockFileName, "");  // the lock is taken before the records are read
    const auto before = tree();

    const auto r = uninstall_game_files(root_);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind(), PatchError::Kind::Manifest);
    EXPECT_EQ(r.error().display(), damaged_text(c.record, state_dir_));
    EXPECT_EQ(tree(), before);
  }
}

TEST_F(UninstallTest, FileThatCannotBeRemovedKeepsTheRecordsForASecondCall) {
  install({{"a.dat", "a"}, {"b.dat", "b"}, {"c.dat", "c"}, {"d/e.dat", "e"}, {"f.dat", "f"}});
  write_pending({"a.dat", "g.dat"});
  put("g.dat", "g");
  fs::permissions(root_ / "b.dat", fs::perms::owner_read);
  if (!make_immutable(root_ / "b.dat") || !make_immutable(root_ / "d/e.dat")) {
    GTEST_SKIP() << "chattr +i is not available here";
  }

  const auto r = uninstall_game_files(root_);
  ASSERT_FALSE(r);
  // Every file was tried; the first that stayed is named.
  EXPECT_EQ(r.error().display(), "removing (is the game still running?) " + (root_ / "b.dat").string() +
                                     ": Operation not permitted (os error 1)");
  EXPECT_EQ(tree(), (std::set<std::string>{".zb-patch/", ".zb-patch/lock", ".zb-patch/pending.json",
                                           ".zb-patch/state.json", "b.dat", "d/", "d/e.dat"}));

  make_mutable(root_ / "b.dat");
  make_mutable(root_ / "d/e.dat");
  const auto again = uninstall_game_files(root_);
  ASSERT_TRUE(again) << again.error().display();
  EXPECT_EQ(*again, (UninstallOutcome{2, true}));
}

TEST_F(UninstallTest, LeftoverThatCannotBeRemovedStopsBeforeTheRecords) {
  install({{"game.exe", "exe"}});
  const auto chunk = state_dir_ / kChunksDirName / std::string(64, 'a');
  fs::create_directories(chunk.parent_path());
  write_file(chunk, "held");
  if (!make_immutable(chunk)) GTEST_SKIP() << "chattr +i is not available here";

  const auto r = uninstall_game_files(root_);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().display(),
            "removing " + (state_dir_ / kChunksDirName).string() + ": Operation not permitted (os error 1)");
  EXPECT_FALSE(fs::exists(root_ / "game.exe"));
  EXPECT_TRUE(fs::exists(state_dir_ / kStateFileName));

  make_mutable(chunk);
  const auto again = uninstall_game_files(root_);
  ASSERT_TRUE(again) << again.error().display();
  EXPECT_EQ(*again, (UninstallOutcome{0, true}));
}

TEST_F(UninstallTest, RemoveFileForced) {
  const auto base = dir_ / "forced";
  fs::create_directories(base);
  write_file(base / "plain", "x");
  write_file(base / "write-protected", "x");
  fs::permissions(base / "write-protected", fs::perms::owner_read);
  write_file(base / "file", "x");
  write_file(base / "target", "x");
  fs::create_symlink(base / "target", base / "link");
  fs::create_directory(base / "folder");
  struct Case {
    std::string name;
    std::optional<RemoveResult> result;  // none: the error below
    int error = 0;
    const char* removed = nullptr;  // gone afterwards
    const char* kept = nullptr;     // still there afterwards
  } cases[] = {
      {"plain", RemoveResult::removed, 0, "plain"},
      {"write-protected", RemoveResult::removed, 0, "write-protected"},
      {"missing", RemoveResult::was_not_there},
      {"file/below", RemoveResult::was_not_there, 0, nullptr, "file"},  // a file where a folder would be
      {"link", RemoveResult::removed, 0, "link", "target"},             // the link goes, never its target
      {"name-longer-than-the-file-system-allows-" + std::string(255, 'x'), RemoveResult::was_not_there},
      {"folder", std::nullopt, EISDIR, nullptr, "folder"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto r = remove_file_forced(base / c.name);
    if (c.result) {
      ASSERT_TRUE(r) << r.error().display();
      EXPECT_EQ(*r, *c.result);
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().code(), c.error);
    }
    if (c.removed) {
      EXPECT_FALSE(fs::exists(fs::symlink_status(base / c.removed)));
    }
    if (c.kept) {
      EXPECT_TRUE(fs::exists(base / c.kept));
    }
  }

  // A file whose whole path is too long to pass at once is there all the
  // same: that is an error, never "not there".
  std::string deep;
  for (char c = 'a'; c < 'a' + 17; ++c) deep += std::string(243, c) + "/";
  deep += "file";
  put_deep(base, deep, "x");
  const auto too_long = remove_file_forced(base / deep);
  ASSERT_FALSE(too_long);
  EXPECT_EQ(too_long.error().code(), ENAMETOOLONG);
  EXPECT_TRUE(deep_tree(base).contains(deep));

  // Immutable and write-protected: neither try can remove it.
  write_file(base / "immutable", "x");
  fs::permissions(base / "immutable", fs::perms::owner_read);
  if (!make_immutable(base / "immutable")) GTEST_SKIP() << "chattr +i is not available here";
  const auto r = remove_file_forced(base / "immutable");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().code(), EPERM);
  EXPECT_TRUE(fs::exists(base / "immutable"));
}

}  // namespace
}  // namespace zb::patch
