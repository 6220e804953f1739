/*
 * Runs prepare_install, has_state_dir and lock_install against real folders, links and pipes below
 * a temp folder made for each test. The layout tests check which folders get created, which
 * obstacles are replaced and which are refused. The lock tests start from a prepared install
 * without a lock file and check who holds the lock, and for how long. A lock lives as long as the
 * value returned by take_lock(), so the braces and temporaries in the tests decide when it is
 * dropped. Error texts and numbers are compared literally, with Linux errno values.
 */
#include "zb-patch/layout.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <set>
#include <sstream>
#include <string>

#include <gtest/gtest.h>

#include "common/unique_fd.hpp"
#include "tests/support/paths.hpp"
#include "tests/support/returns_in_time.hpp"
#include "zb-patch/src/by_path.hpp"

namespace zb::patch {
namespace {

using zb::testing::read_file;
using zb::testing::write_file;

namespace fs = std::filesystem;

class LayoutTest : public ::testing::Test {
 protected:
  void SetUp() override { dir_ = zb::testing::make_temp_dir("layout"); }
  void TearDown() override { fs::remove_all(dir_); }


  fs::path dir_;
};

// The test creates nothing, so the four paths must come from joining alone.
TEST_F(LayoutTest, LayoutPathsAreJoinedFromTheInstallFolder) {
  const auto l = InstallLayout::of("/games/Zembrithal");
  EXPECT_EQ(l.root_dir, "/games/Zembrithal");
  EXPECT_EQ(l.state_dir, "/games/Zembrithal/.zb-patch");
  EXPECT_EQ(l.chunks_dir, "/games/Zembrithal/.zb-patch/chunks");
  EXPECT_EQ(l.tmp_dir, "/games/Zembrithal/.zb-patch/tmp");
}

TEST_F(LayoutTest, PrepareCreatesTheInstallFolderWithParentsAndTheStateFolders) {
  const auto root = dir_ / "a" / "b" / "Game";
  const auto layout = InstallLayout::of(root);
  {
    // The result is dropped at the closing brace, before the folders are checked, so they must
    // outlive it.
    const auto prepared = prepare_install(root);
    ASSERT_TRUE(prepared) << prepared.error().display();
    EXPECT_EQ(prepared->install_dir().path(), root);
    EXPECT_EQ(prepared->state_dir().path(), layout.state_dir);
  }
  for (const auto& d : {layout.root_dir, layout.state_dir, layout.chunks_dir, layout.tmp_dir}) {
    EXPECT_TRUE(fs::is_directory(d)) << d;
  }
  // Running again over existing folders is fine and keeps their content.
  write_file(layout.chunks_dir / "kept", "x");
  ASSERT_TRUE(prepare_install(root));
  EXPECT_TRUE(fs::exists(layout.chunks_dir / "kept"));
}

TEST_F(LayoutTest, PrepareFailsWithCreatingWhenAFileStandsWhereAFolderMustBe) {
  struct Case {
    const char* file;     // made as a regular file first
    const char* failing;  // the folder named in the error
  } cases[] = {
      {"Game", "Game"},
      {"Game/.zb-patch", "Game/.zb-patch"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file);
    // The first case leaves a regular file named Game, which would block the folder the second
    // case needs there.
    fs::remove_all(dir_ / "Game");
    // For "Game" the parent is dir_, which already exists. For "Game/.zb-patch" this makes Game,
    // so the obstacle sits one level deeper and the error must name that level.
    fs::create_directories((dir_ / c.file).parent_path());
    write_file(dir_ / c.file, "");
    const auto r = prepare_install(dir_ / "Game");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind(), PatchError::Kind::Io);
    EXPECT_EQ(r.error().display(),
              "creating " + (dir_ / c.failing).string() + ": File exists (os error 17)");
  }
}

// The store and the staging folder are the engine's own names: whatever
// stands there that is no folder goes, a link without what it leads to.
TEST_F(LayoutTest, AnythingButAFolderAsTheStoreOrTheStagingFolderIsReplaced) {
  const auto outside = dir_ / "outside";
  struct Case {
    const char* name;
    // A std::function, since the link cases capture `outside`, which a plain function pointer
    // could not hold.
    std::function<void(const fs::path&)> plant;
  } cases[] = {
      {"file", [](const fs::path& p) { write_file(p, "junk"); }},
      {"pipe", [](const fs::path& p) { ASSERT_EQ(::mkfifo(p.c_str(), 0600), 0); }},
      {"link to a file", [&](const fs::path& p) { fs::create_symlink(outside / "file", p); }},
      {"link to a folder", [&](const fs::path& p) { fs::create_directory_symlink(outside / "folder", p); }},
      {"dangling link", [&](const fs::path& p) { fs::create_symlink(outside / "none", p); }},
  };
  for (const char* name : {"chunks", "tmp"}) {
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(c.name) + " as " + name);
      // Both trees are rebuilt for each of the ten runs (two names, five obstacles), so no run
      // sees what an earlier one replaced or wrote.
      fs::remove_all(dir_ / "Game");
      fs::remove_all(outside);
      fs::create_directories(outside / "folder");
      write_file(outside / "file", "kept");
      fs::create_directories(dir_ / "Game/.zb-patch");
      const auto junk = dir_ / "Game/.zb-patch" / name;
      c.plant(junk);

      const auto r = prepare_install(dir_ / "Game");
      ASSERT_TRUE(r) << r.error().display();
      // symlink_status looks at the entry itself. Plain is_directory would follow a link to a
      // folder and pass even if that link had been left in place.
      EXPECT_TRUE(fs::is_directory(fs::symlink_status(junk)));
      EXPECT_EQ(read_file(outside / "file"), "kept");
      EXPECT_TRUE(fs::is_empty(outside / "folder"));
    }
  }
}

// The blocking file is a parent here, so the system reports ENOTDIR rather than EEXIST, and the
// message names the whole folder asked for, not the file in the way.
TEST_F(LayoutTest, PrepareFailsForAFolderBelowAFile) {
  write_file(dir_ / "file", "");
  const auto r = prepare_install(dir_ / "file" / "Game");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "creating " + (dir_ / "file" / "Game").string());
  EXPECT_EQ(r.error().source()->code(), ENOTDIR);
}

// Unlike a link at chunks or tmp, one at the state folder itself is not replaced: preparing and
// locking both fail.
TEST_F(LayoutTest, LinkedStateFolderIsRefusedAndTheTargetLeftUntouched) {
  const auto elsewhere = dir_ / "elsewhere";
  fs::create_directories(elsewhere);
  fs::create_directories(dir_ / "Game");
  fs::create_directory_symlink(elsewhere, dir_ / "Game" / ".zb-patch");

  EXPECT_FALSE(has_state_dir(dir_ / "Game"));

  const auto prepared = prepare_install(dir_ / "Game");
  ASSERT_FALSE(prepared);
  EXPECT_EQ(prepared.error().display(),
            "creating " + (dir_ / "Game" / ".zb-patch").string() + ": File exists (os error 17)");

  const auto locked = lock_install(dir_ / "Game");
  ASSERT_FALSE(locked);
  EXPECT_EQ(locked.error().display(),
            "opening " + (dir_ / "Game" / ".zb-patch" / "lock").string() + ": Not a directory (os error 20)");

  // An empty target shows that neither call made chunks, tmp or a lock file through the link.
  EXPECT_TRUE(fs::is_empty(elsewhere));
}

TEST_F(LayoutTest, HasStateDirOnlyForARealFolder) {
  struct Case {
    const char* name;
    void (*make)(const fs::path& state);
    bool expected;
  } cases[] = {
      {"missing", [](const fs::path&) {}, false},
      {"empty folder", [](const fs::path& s) { fs::create_directory(s); }, true},
      {"regular file", [](const fs::path& s) { std::ofstream(s) << "x"; }, false},
      {"dangling link", [](const fs::path& s) { fs::create_symlink(s.parent_path() / "nowhere", s); }, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case name doubles as its install folder, so the cases stay apart and need no cleanup
    // between them.
    const auto root = dir_ / c.name;
    fs::create_directories(root);
    c.make(root / ".zb-patch");
    EXPECT_EQ(has_state_dir(root), c.expected);
  }
  // A missing install folder gives a plain false, the same answer as a missing state folder.
  EXPECT_FALSE(has_state_dir(dir_ / "no such folder"));
}

// Adds a prepared install to the temp folder. LayoutTest::SetUp must run first, as it sets the
// dir_ that both paths are built from.
class LockTest : public LayoutTest {
 protected:
  void SetUp() override {
    LayoutTest::SetUp();
    install_ = dir_ / "Game";
    state_ = install_ / kStateDirName;
    ASSERT_TRUE(prepare_install(install_));
    // Lets every test start without a lock file, whether or not preparing made one: fs::remove
    // accepts a missing file.
    fs::remove(state_ / kLockFileName);
  }
  zb::Result<InstallLock, PatchError> take_lock() const { return lock_install(install_); }
  fs::path install_;
  fs::path state_;
};

// Locks owned by the whole process, such as those of fcntl F_SETLK, would let the second call
// through. This test demands a conflict within one process.
TEST_F(LockTest, SecondLockInTheSameProcessIsBusyUntilTheFirstIsDropped) {
  {
    auto first = take_lock();
    ASSERT_TRUE(first) << first.error().display();
    const auto second = take_lock();
    ASSERT_FALSE(second);
    EXPECT_EQ(second.error(), PatchError::busy());
  }
  EXPECT_TRUE(take_lock());
}

TEST_F(LockTest, MovedLockStaysHeldUntilItsLastOwnerIsDropped) {
  std::optional<InstallLock> holder;
  {
    auto first = take_lock();
    ASSERT_TRUE(first);
    // Ownership goes from `first` to `moved` to `holder`. If destroying either emptied value
    // released the lock, the take_lock() after the block would succeed.
    InstallLock moved = std::move(*first);
    holder.emplace(std::move(moved));
  }  // the moved-from values are gone here
  EXPECT_FALSE(take_lock());
  auto other = lock_install(dir_ / "nowhere");  // a failed call does not disturb it
  EXPECT_FALSE(other);
  EXPECT_FALSE(take_lock());
  holder.reset();
  EXPECT_TRUE(take_lock());
}

TEST_F(LockTest, LockHeldByAnotherProcessIsBusyAtOnce) {
  // `ready` carries the child's one-byte report and `release` keeps the child alive until the
  // parent closes its end. The fork comes before any lock is taken, so parent and child share no
  // lock descriptor.
  int ready[2], release[2];
  ASSERT_EQ(::pipe2(ready, O_CLOEXEC), 0);
  ASSERT_EQ(::pipe2(release, O_CLOEXEC), 0);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    ::close(ready[0]);
    ::close(release[1]);  // so that the parent's close is seen as the end
    auto lock = take_lock();
    const char ok = lock ? '1' : '0';
    (void)!::write(ready[1], &ok, 1);
    // Blocks until the parent closes its end. _exit then skips destructors and the fixture's
    // cleanup, so the temp folder stays and the lock ends with the process.
    char c;
    (void)!::read(release[0], &c, 1);
    ::_exit(0);
  }
  ::close(ready[1]);
  ::close(release[0]);
  char ok = 0;
  // Waits until the child has tried the lock. The parent has closed its own write end, so a child
  // that dies early gives 0 here instead of a hang.
  ASSERT_EQ(::read(ready[0], &ok, 1), 1);
  ASSERT_EQ(ok, '1');

  // Must return without waiting: the child lets go only after the parent closes `release` further
  // down.
  const auto busy = take_lock();
  ASSERT_FALSE(busy);
  EXPECT_EQ(busy.error().display(), "another update of this install directory is running");

  ::close(release[1]);  // the child ends and with it its lock
  int status = 0;
  // Only after the child has been reaped is its lock sure to be gone, so the last take_lock()
  // needs this wait.
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ::close(ready[0]);
  EXPECT_TRUE(take_lock());
}

TEST_F(LockTest, ExistingLockFileIsReusedAndItsBytesLeftAsTheyAre) {
  write_file(state_ / "lock", "left by an earlier launcher");
  ASSERT_TRUE(take_lock());
  EXPECT_EQ(read_file(state_ / "lock"), "left by an earlier launcher");
}

TEST_F(LockTest, NewLockFileIsEmpty) {
  // The lock is dropped at the end of this statement, so the checks below also show that the file
  // outlives it.
  ASSERT_TRUE(take_lock());
  EXPECT_TRUE(fs::is_regular_file(state_ / "lock"));
  EXPECT_EQ(fs::file_size(state_ / "lock"), 0u);
}

TEST_F(LockTest, LockDescriptorIsNotInheritedByStartedPrograms) {
  auto lock = take_lock();
  ASSERT_TRUE(lock);
  int found = 0;
  for (const auto& entry : fs::directory_iterator("/proc/self/fd")) {
    // With an error code, an entry that can't be read yields an empty path, which matches nothing,
    // instead of throwing.
    std::error_code ec;
    if (fs::read_symlink(entry.path(), ec) != state_ / "lock") continue;
    ++found;
    const int fd = std::stoi(entry.path().filename().string());
    EXPECT_NE(::fcntl(fd, F_GETFD) & FD_CLOEXEC, 0);
  }
  // Without this count the test would pass even if the loop never met the lock's descriptor.
  EXPECT_EQ(found, 1);
}

TEST_F(LockTest, FailuresToOpenTheLockFileAreIoOpening) {
  struct Case {
    const char* name;
    fs::path install;
    int code;
  } cases[] = {
      {"missing install folder", dir_ / "Other", ENOENT},
      {"missing state folder", dir_, ENOENT},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto r = lock_install(c.install);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text(), "opening " + (c.install / ".zb-patch" / "lock").string());
    EXPECT_EQ(r.error().source()->code(), c.code);
  }
}

// Whatever stands under the lock's name that is no regular file is no lock:
// it is removed, never followed or waited on, and the lock is taken.
TEST_F(LockTest, ALockThatIsNoRegularFileIsRemovedNeverFollowedOrWaitedOn) {
  const auto lock = state_ / "lock";
  const auto elsewhere = dir_ / "elsewhere";
  fs::create_directory(elsewhere);
  write_file(elsewhere / "file", "kept");
  // Declared outside the cases so that the pipe still has its reader while the lock is taken. With
  // a reader, a non-blocking open for writing succeeds; without one it fails with ENXIO.
  common::UniqueFd reader;
  struct Case {
    const char* name;
    std::function<void()> plant;
  } cases[] = {
      {"dangling link", [&] { fs::create_symlink(elsewhere / "made", lock); }},
      {"link to a file", [&] { fs::create_symlink(elsewhere / "file", lock); }},
      {"link to a folder", [&] { fs::create_directory_symlink(elsewhere, lock); }},
      {"pipe nobody reads", [&] { ASSERT_EQ(::mkfifo(lock.c_str(), 0600), 0); }},
      {"pipe with a reader",
       [&] {
         ASSERT_EQ(::mkfifo(lock.c_str(), 0600), 0);
         reader = common::UniqueFd(::open(lock.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
         ASSERT_TRUE(reader.valid());
       }},
      {"folder with content and links out",
       [&] { zb::testing::make_junk_folder(lock, elsewhere / "file", elsewhere); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    c.plant();
    // The first function is the call under test, the second the way out if it hangs on the pipe.
    // That open is non-blocking, so it can't get stuck itself.
    const auto r = zb::testing::returns_in_time([&] { return take_lock(); }, [&] {
      // A reader appears, so the waiting open ends.
      common::UniqueFd unblock(::open(lock.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
    });
    reader.reset();
    ASSERT_TRUE(r) << r.error().display();
    EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(lock)));
    EXPECT_EQ(fs::file_size(lock), 0u);
    // `r` is still held. If it locked something no longer found under this name, a second call
    // would open the new file and succeed.
    EXPECT_FALSE(take_lock()) << "the lock taken is the lock";
    std::set<std::string> names;
    for (const auto& e : fs::directory_iterator(elsewhere)) names.insert(e.path().filename().string());
    // A file named "made" would show up here if the dangling link had been followed and its target
    // created.
    EXPECT_EQ(names, std::set<std::string>{"file"});
    EXPECT_EQ(read_file(elsewhere / "file"), "kept");
    // Frees the name for the next case, since mkfifo and symlink creation fail on an existing
    // entry.
    fs::remove(lock);  // the lock goes with `r` at the end of the case
  }
}

}  // namespace
}  // namespace zb::patch
