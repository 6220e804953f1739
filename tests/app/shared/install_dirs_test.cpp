/*
 * Checks the rules for install folders: when two spellings mean the same folder, how the settings
 * remember and forget earlier folders, where a picked folder leads, whether it can be written to,
 * and where the installed launcher lies. Most tests walk a table of cases and name the current row
 * with SCOPED_TRACE, so a failure shows which row broke. The comparison tests work on text alone,
 * while the others need real files, links, flags and mounts in a temporary folder. The launcher
 * tests change the folder of the running program itself, which is why main first sees to it that
 * the program has a folder of its own.
 */
#include "app/shared/install_dirs.hpp"

#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "common/error_text.hpp"
#include "common/unique_fd.hpp"
#include "platform/known_folders.hpp"
#include "tests/support/own_folder.hpp"
#include "tests/support/paths.hpp"

namespace zb::app {
namespace {

namespace fs = std::filesystem;
using zb::testing::read_file;
using zb::testing::write_file;
// Folders as the settings keep them.
using Folders = std::vector<std::string>;

using zb::testing::names_in;
using zb::testing::set_immutable;

// Keeps a list of what it made immutable or mounted, since a plain recursive delete can't undo
// either. A test should go through make_immutable and mount_read_only, so that TearDown knows what
// to take back.
class InstallDirsTest : public ::testing::Test {
 protected:
  void SetUp() override { dir_ = zb::testing::make_temp_dir("install-dirs"); }
  // The order matters: flags and mounts go first, because remove_all can't delete an immutable
  // folder or a mount point in use, and this overload throws when it fails. MNT_DETACH takes the
  // mount out of the tree even if something still uses it.
  void TearDown() override {
    for (const auto& p : immutable_) set_immutable(p, false);
    for (const auto& p : mounts_) ::umount2(p.c_str(), MNT_DETACH);
    fs::remove_all(dir_);
  }

  // False means the flag could not be set here, for example for lack of rights. The caller then
  // leaves out its cases, and nothing is recorded for TearDown.
  bool make_immutable(const fs::path& p) {
    if (!set_immutable(p, true)) return false;
    immutable_.push_back(p);
    return true;
  }
  // The mount point must exist before the mount. A read-only file system refuses writes even from
  // root, which permission bits would not do.
  bool mount_read_only(const fs::path& p) {
    fs::create_directories(p);
    if (::mount("tmpfs", p.c_str(), "tmpfs", MS_RDONLY, "size=64k") != 0) return false;
    mounts_.push_back(p);
    return true;
  }
  // A folder that holds an installation.
  fs::path installed(const char* name) {
    // An empty .zb-patch folder is enough to count as an installation in these tests; no game
    // files are needed.
    fs::create_directories(dir_ / name / ".zb-patch");
    return dir_ / name;
  }

  fs::path dir_;
  std::vector<fs::path> immutable_;
  std::vector<fs::path> mounts_;
};

// The comparison is on text only, without looking at the disk. Repeated slashes, a trailing slash
// and inner "." parts don't count, so "/games/./zem" equals "/games/zem". A leading "." does
// count, ".." is never resolved, and there is no folding of letter case, backslashes or Unicode
// forms: the two spellings of an accented e differ in bytes and so are two folders.
TEST(SameFolder, ComparesComponentsByteForByte) {
  struct Case {
    const char* a;
    const char* b;
    bool equal;
  } cases[] = {
      {"/games/zem", "/games/zem", true},
      {"/games//zem", "/games/zem", true},
      {"//games/zem", "/games/zem", true},
      {"/games/zem/", "/games/zem", true},
      {"/games/zem///", "/games/zem", true},
      {"/games/./zem", "/games/zem", true},
      {"/games/zem/.", "/games/zem", true},
      {"games/zem", "games/./zem/", true},
      {"./games", ".//games/", true},
      {"/", "//", true},
      {"", "", true},
      {"/games/../zem", "/zem", false},
      {"/games/..", "/games/..", true},
      {"/games/..", "/", false},
      {"/Games/zem", "/games/zem", false},
      {"/games\\zem", "/games/zem", false},
      {"games\\zem", "games\\zem", true},
      {"C:\\Games", "c:\\Games", false},
      {"/games/zem", "games/zem", false},
      {"./games", "games", false},
      {"", ".", false},
      {"/", "", false},
      {"/games", "/games/zem", false},
      {"/games/zem ", "/games/zem", false},
      {"/g/\xC3\xA9", "/g/e\xCC\x81", false},
      {"/g/\xFF", "/g/\xFF/", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(fmt::format("'{}' vs '{}'", c.a, c.b));
    EXPECT_EQ(same_folder(c.a, c.b), c.equal);
    // The swapped call makes sure the answer does not depend on which argument comes first.
    EXPECT_EQ(same_folder(c.b, c.a), c.equal);
  }
}

// "/games/zem/" is the install folder in another spelling and still stays in the result, so a
// caller that must handle each folder once has to drop repeats itself.
TEST(AllInstallDirs, AreTheInstallFolderThenThePreviousOnesUnfiltered) {
  Settings s{"u", "live", "/games/zem", {"/old/a", "/games/zem/", "/old/b"}};
  EXPECT_EQ(all_install_dirs(s), (Folders{"/games/zem", "/old/a", "/games/zem/", "/old/b"}));
  s.previous_install_dirs.clear();
  EXPECT_EQ(all_install_dirs(s), Folders{"/games/zem"});
}

// The old install folder joins the list only if it holds a .zb-patch folder, and the new one
// leaves the list in every spelling. The new folder itself need not exist or hold anything.
TEST_F(InstallDirsTest, SetInstallDirRemembersOnlyAnOldFolderThatHoldsAnInstallation) {
  const auto a = installed("a");  // holds .zb-patch
  const auto b = installed("b");
  fs::create_directories(dir_ / "plain" / "files");
  const auto plain = dir_ / "plain";
  fs::create_directories(dir_ / "marker-file");
  write_file(dir_ / "marker-file" / ".zb-patch", "not a folder");
  const auto marker_file = dir_ / "marker-file";
  const auto missing = dir_ / "missing";
  const auto other = dir_ / "other";
  // Differs from the folder "a" only in letter case, so this test needs a file system that tells
  // the two apart.
  fs::create_directories(dir_ / "A" / ".zb-patch");
  const auto a_caps = dir_ / "A";

  struct Case {
    const char* label;
    fs::path install;
    Folders previous;
    fs::path next;
    fs::path expected_install;
    Folders expected_previous;
  };
  // In the longest row the settings go from b to a, with a, other, "a/" and plain listed. Both
  // spellings of a drop out, other and plain stay in order although they hold no installation, and
  // b is added at the end: other, plain, b. Entries already listed are thus not checked again.
  const Case cases[] = {
      {"installed old folder joins the end", a, {b}, other, other, {b, a}},
      {"an old folder without an installation is dropped", plain, {}, a, a, {}},
      {"a .zb-patch file is no installation", marker_file, {}, a, a, {}},
      {"a missing old folder is dropped", missing, {}, a, a, {}},
      {"the same folder in another spelling keeps the new one", a, {}, a.string() + "//./", a.string() + "//./", {}},
      {"the same folder again changes nothing", a, {b}, a, a, {b}},
      {"another letter case is another folder", a, {}, a_caps, a_caps, {a}},
      {"moving back takes the new folder out of the list", other, {a}, a, a, {}},
      {"moving back remembers an installed current folder", b, {a}, a, a, {b}},
      {"every spelling of the new folder leaves the list", b, {a, other, a.string() + "/", plain}, a, a,
       {other, plain, b}},
      {"an old folder already listed is not added twice", a, {a.string() + "/"}, other, other, {a.string() + "/"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    Settings s{"u", "live", c.install, c.previous};
    set_install_dir(s, c.next);
    // The raw text is compared because path equality ignores doubled slashes, and the test wants
    // the exact spelling that was passed in.
    EXPECT_EQ(s.install_dir.native(), c.expected_install.native());
    EXPECT_EQ(s.previous_install_dirs.items(), c.expected_previous);
    EXPECT_EQ(s.api_url, "u");
    EXPECT_EQ(s.channel, "live");
  }
}

// Entries match by the same rules as same_folder, so forgetting "/a/." removes both "/a" and
// "/a//" and leaves "/b" and "/c" in their order.
TEST(ForgetInstallDirs, RemovesEveryEqualEntryAndReportsAChange) {
  struct Case {
    const char* label;
    Folders previous;
    Folders forget;
    Folders expected;
    bool changed;
  } cases[] = {
      {"none listed", {"/a", "/b"}, {"/c", "/a/b"}, {"/a", "/b"}, false},
      {"nothing to forget", {"/a"}, {}, {"/a"}, false},
      {"empty list", {}, {"/a"}, {}, false},
      {"one folder listed twice", {"/a", "/b", "/a//", "/c"}, {"/a/."}, {"/b", "/c"}, true},
      {"several folders", {"/a", "/b", "/c"}, {"/c", "/a"}, {"/b"}, true},
      {"letter case counts", {"/A", "/a"}, {"/a"}, {"/A"}, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    Settings s{"u", "live", "/a", c.previous};
    // The result is true only if an entry really left the list, so a caller can tell whether there
    // is a change to save.
    EXPECT_EQ(forget_install_dirs(s, c.forget), c.changed);
    EXPECT_EQ(s.previous_install_dirs.items(), c.expected);
    // Some rows forget "/a", which is also the install folder here; only the previous folders are
    // affected.
    EXPECT_EQ(s.install_dir, "/a");
  }
}

// The product folder is added only when the picked folder exists, has entries, has no .zb-patch
// that leads to something, and is not itself named after the product. Otherwise the path comes
// back exactly as picked.
TEST_F(InstallDirsTest, ResolveAddsTheProductFolderOnlyToAFolderThatHoldsOtherThings) {
  auto folder = [&](const char* name, std::initializer_list<const char*> files) {
    const auto p = dir_ / name;
    fs::create_directories(p);
    for (const char* f : files) write_file(p / f, "x");
    return p;
  };
  const auto games = folder("games", {"other.txt"});
  const auto named = folder("games/Zembrithal", {"readme"});
  const auto caps = folder("ZEMBRITHAL", {"readme"});
  const auto blank = folder("Zembrithal ", {"readme"});
  const auto empty = folder("empty", {});
  const auto with_state = folder("with-state", {"game.bin"});
  fs::create_directory(with_state / ".zb-patch");
  const auto state_file = folder("state-file", {".zb-patch", "game.bin"});
  const auto state_link = folder("state-link", {"game.bin"});
  // The link leads to a real folder, so it counts as an installation.
  fs::create_directory_symlink(empty, state_link / ".zb-patch");
  const auto dangling = folder("dangling", {});
  // The link is the folder's only entry and leads nowhere. The folder is therefore not empty, yet
  // holds no installation, and the product folder is added.
  fs::create_symlink(dir_ / "nowhere", dangling / ".zb-patch");
  const auto regular = dir_ / "regular";
  write_file(regular, "x");

  struct Case {
    const char* label;
    fs::path picked;
    fs::path expected;
  };
  // Paths are not normalized: the row ending in ".." keeps it and gets the product name after it,
  // although the step before was the product folder. With a trailing slash the last path element
  // is empty, so the name check has to look past it. The root row relies on "/" having entries but
  // no .zb-patch.
  const Case cases[] = {
      {"a folder with files", games, games / "Zembrithal"},
      {"a trailing slash gets no second one", games.string() + "/", games.string() + "/Zembrithal"},
      {"the product folder", named, named},
      {"the product folder with a trailing slash", named.string() + "/", named.string() + "/"},
      {"the product word in capitals", caps, caps},
      {"the product word with a blank", blank, blank / "Zembrithal"},
      {"a path ending in ..", named / "..", named / ".." / "Zembrithal"},
      {"an empty folder", empty, empty},
      {"a folder with an installation", with_state, with_state},
      {"a .zb-patch file counts", state_file, state_file},
      {"a .zb-patch link to a folder counts", state_link, state_link},
      {"a dangling .zb-patch link is just an entry", dangling, dangling / "Zembrithal"},
      {"a folder that does not exist", dir_ / "missing" / "x", dir_ / "missing" / "x"},
      {"a file", regular, regular},
      {"the root", "/", "/Zembrithal"},
      {"an empty path", "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    // Comparing raw text catches a doubled slash, which path equality would let through.
    EXPECT_EQ(resolve_install_dir(c.picked).native(), c.expected.native());
  }
  EXPECT_EQ(names_in(games), (std::set<std::string>{"Zembrithal", "other.txt"}));  // nothing created
}

TEST(ProductFolderName, IsTheTenLettersInAnyAsciiCase) {
  struct Case {
    // A string_view carries its length, so the row with a trailing NUL really has 11 characters.
    // As a C string it would read as the plain ten-letter name and match.
    std::string_view name;
    bool expected;
  } cases[] = {
      {"Zembrithal", true},
      {"zembrithal", true},
      {"ZEMBRITHAL", true},
      {"zEmBrItHaL", true},
      {"Zembrithal ", false},
      {" Zembrithal", false},
      {"Zembritha", false},
      {"Zembrithall", false},
      {"Zembrithal/", false},
      {"", false},
      {std::string_view("Zembrithal\0", 11), false},
      {"Zembr\xC4\xB0thal", false},   // Turkish capital dotted I
      {"Zembrith\xC3\xA4l", false},  // a with diaeresis
      {"Zembrith\xE1\xBA\xA1l", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.name));
    EXPECT_EQ(is_product_folder_name(c.name), c.expected);
  }
}

// Missing parents are created along the way, and the folder stays behind after a successful test;
// only the probe file is removed.
TEST_F(InstallDirsTest, TheWriteTestCreatesTheFolderAndLeavesNoProbe) {
  const auto folder = dir_ / "new" / "deeper" / "Zembrithal";
  ASSERT_TRUE(check_writable(folder));
  EXPECT_TRUE(fs::is_directory(folder));
  EXPECT_TRUE(fs::is_empty(folder));

  // A left-over probe and the folder's own files.
  write_file(folder / ".zb-write-test", "stale");
  write_file(folder / "game.bin", "data");
  ASSERT_TRUE(check_writable(folder));
  // Comparing the full set of names shows both that the stale probe is gone and that nothing else
  // was touched.
  EXPECT_EQ(names_in(folder), std::set<std::string>{"game.bin"});
  EXPECT_EQ(read_file(folder / "game.bin"), "data");
}

// The probe's name may already be taken by a link, and writing through it would change a file
// outside the install folder.
TEST_F(InstallDirsTest, TheWriteTestNeverWritesThroughAPlantedLink) {
  const auto folder = dir_ / "game";
  const auto outside = dir_ / "outside";
  fs::create_directories(folder);
  fs::create_directories(outside);
  write_file(outside / "target", "keep me");

  // The first target exists and would be overwritten; the second does not and would be created.
  // The checks on the outside folder catch either one.
  for (const auto& target : {outside / "target", outside / "created"}) {
    SCOPED_TRACE(target.string());
    // create_symlink throws if the name is taken, so the second round depends on the first check
    // having removed the link.
    fs::create_symlink(target, folder / ".zb-write-test");
    ASSERT_TRUE(check_writable(folder));
    EXPECT_TRUE(fs::is_empty(folder));
    EXPECT_EQ(read_file(outside / "target"), "keep me");
    EXPECT_EQ(names_in(outside), std::set<std::string>{"target"});
  }
}

// Two kinds of message are expected. A folder that refuses changes, by its flag or by a read-only
// file system, gets the advice to pick another one; other errors show the system's own text and
// number.
TEST_F(InstallDirsTest, TheWriteTestFailsWithThePlayersMessage) {
  const std::string cant_write =
      "The launcher can't write to {}. Pick a folder you own, for example in your user folder or on another drive.";
  write_file(dir_ / "file", "x");
  // The folder in the probe's place is not empty, so it can't simply be deleted, and opening it
  // for writing gives EISDIR.
  fs::create_directories(dir_ / "probe-folder" / ".zb-write-test" / "inside");
  fs::create_directories(dir_ / "sealed");
  fs::create_directories(dir_ / "sealed-parent");
  // The byte 0xFF is never valid UTF-8, so the message has to show the replacement character,
  // written as EF BF BD in the expected text.
  write_file(dir_ / "bad\xFF", "x");

  struct Case {
    const char* label;
    fs::path folder;
    std::string message;
  };
  std::vector<Case> cases = {
      {"a file where the folder should be", dir_ / "file",
       fmt::format("Can't install to {}: Not a directory (os error 20)", (dir_ / "file").string())},
      {"a file where a parent should be", dir_ / "file" / "Zembrithal",
       fmt::format("Can't install to {}: Not a directory (os error 20)", (dir_ / "file" / "Zembrithal").string())},
      {"a folder where the probe should be", dir_ / "probe-folder",
       fmt::format("Can't install to {}: {}", (dir_ / "probe-folder").string(), common::os_error_text(EISDIR))},
      {"a name that is no text shows U+FFFD", dir_ / "bad\xFF",
       fmt::format("Can't install to {}: Not a directory (os error 20)", (dir_ / "bad\xEF\xBF\xBD").string())},
  };
  // Both folders were created above because nothing can be added to them once the flag is set. If
  // the first call fails, the second is not tried and both rows are left out.
  bool have_immutable = make_immutable(dir_ / "sealed") && make_immutable(dir_ / "sealed-parent");
  if (have_immutable) {
    // cant_write is an ordinary string, not a compile-time constant, so fmt needs fmt::runtime to
    // accept it as a format.
    cases.push_back({"a folder that may not be changed", dir_ / "sealed",
                     fmt::format(fmt::runtime(cant_write), (dir_ / "sealed").string())});
    cases.push_back({"a folder that may not be made", dir_ / "sealed-parent" / "new",
                     fmt::format(fmt::runtime(cant_write), (dir_ / "sealed-parent" / "new").string())});
  }
  const bool have_read_only = mount_read_only(dir_ / "ro");
  if (have_read_only) {
    cases.push_back({"a read-only file system", dir_ / "ro",
                     fmt::format(fmt::runtime(cant_write), (dir_ / "ro").string())});
    cases.push_back({"a folder on a read-only file system", dir_ / "ro" / "Zembrithal",
                     fmt::format(fmt::runtime(cant_write), (dir_ / "ro" / "Zembrithal").string())});
  }
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    const auto r = check_writable(c.folder);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), c.message);
  }
  // A failed check must not clear away what stands in the probe's place.
  EXPECT_TRUE(fs::is_directory(dir_ / "probe-folder" / ".zb-write-test" / "inside"));
  if (have_immutable) {
    EXPECT_TRUE(fs::is_empty(dir_ / "sealed"));
  }
  // Skipping comes last so that the rows which need no special rights have run by then; the result
  // still shows that some were left out.
  if (!have_immutable || !have_read_only) GTEST_SKIP() << "chattr +i or a read-only mount is not available here";
}

// Creates and removes entries beside the test program, where
// installed_launcher_dir looks.
class LauncherDirTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The link in /proc names the running program's file, so this is the folder the test program
    // was started from, not the working directory.
    exe_dir_ = fs::read_symlink("/proc/self/exe").parent_path();
    uninstaller_ = exe_dir_ / platform::kUninstallerName;
    // symlink_status does not follow links, so even a dangling link left by an earlier run is
    // noticed instead of passing for a free name.
    ASSERT_FALSE(fs::exists(fs::symlink_status(uninstaller_))) << "left over: " << uninstaller_;
    elsewhere_ = zb::testing::make_temp_dir("launcher-dir");
  }
  void TearDown() override {
    // remove_all deletes a file, a folder or a link alike, and for a link it removes just the link
    // and not its target.
    fs::remove_all(uninstaller_);
    fs::remove_all(elsewhere_);
  }

  fs::path exe_dir_;
  fs::path uninstaller_;
  fs::path elsewhere_;
};

// What counts is the type found after following links: it must be a regular file, whatever its
// content. A link to a file is accepted, while a folder, a link to a folder and a dangling link
// are not.
TEST_F(LauncherDirTest, IsTheExecutablesFolderOnlyWhenTheUninstallerFileLiesThere) {
  struct Case {
    const char* label;
    std::function<void()> make;
    bool found;
  } cases[] = {
      {"nothing there", [] {}, false},
      {"a regular file", [&] { write_file(uninstaller_, "#!/bin/sh\n"); }, true},
      {"an empty file", [&] { write_file(uninstaller_, ""); }, true},
      {"a link to a file", [&] {
         write_file(elsewhere_ / "real", "x");
         fs::create_symlink(elsewhere_ / "real", uninstaller_);
       }, true},
      {"a folder of that name", [&] { fs::create_directory(uninstaller_); }, false},
      {"a link to a folder", [&] { fs::create_directory_symlink(elsewhere_, uninstaller_); }, false},
      {"a dangling link", [&] { fs::create_symlink(elsewhere_ / "nowhere", uninstaller_); }, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    // Each row needs the name free, since create_symlink and create_directory_symlink throw if the
    // entry of the row before is still there.
    fs::remove_all(uninstaller_);
    c.make();
    const auto dir = installed_launcher_dir();
    if (c.found) {
      ASSERT_TRUE(dir);
      EXPECT_EQ(*dir, exe_dir_);
    } else {
      EXPECT_EQ(dir, std::nullopt);
    }
  }
}

}  // namespace
}  // namespace zb::app

// The uninstaller is looked for beside the running program: this program
// runs from a folder of its own, which no other test shares.
int main(int argc, char** argv) {
  // A value means the tests have already run in the other process, and it becomes this one's exit
  // code. This must come before InitGoogleTest, which takes its own flags out of argv, so that the
  // second run gets options such as a test filter too.
  if (const auto code = zb::testing::rerun_from_own_folder(argc, argv)) return *code;
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
