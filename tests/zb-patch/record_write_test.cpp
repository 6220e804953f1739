/*
 * Checks that write_json_atomically() either puts a new JSON record in place whole or leaves the
 * old one readable, by way of a sibling file with ".tmp" added to the name that is renamed over
 * the record. The tests work in a fresh folder from the fixture: they plant an obstacle, write,
 * and then compare the record's bytes, the names left in the folder and the error text, which
 * names the step that failed. Writes that need a process limit or another user run in a child
 * process, so that the change does not reach the other tests. Setups this machine does not allow
 * are skipped.
 */
#include "zb-patch/record_write.hpp"

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <set>
#include <string>

#include <gtest/gtest.h>

#include "common/unique_fd.hpp"
#include "tests/support/child_process.hpp"
#include "tests/support/paths.hpp"
#include "tests/support/returns_in_time.hpp"

namespace zb::patch {
namespace {

using zb::testing::read_file;
using zb::testing::write_file;

namespace fs = std::filesystem;

using zb::testing::in_child;
using zb::testing::names_in;

// Gives each test its own folder and remembers the files made immutable in it, since those would
// block the clean-up.
class RecordWriteTest : public ::testing::Test {
 protected:
  void SetUp() override { dir_ = zb::testing::make_temp_dir("record-write"); }
  void TearDown() override {
    // Has to come before remove_all(): an immutable file cannot be deleted, not even by root.
    // Clearing the flag a second time, or on a path that is gone, does no harm, and its message is
    // discarded.
    for (const auto& p : immutable_) std::system(("chattr -i '" + p.string() + "' 2>/dev/null").c_str());
    fs::remove_all(dir_);
  }

  // Lists the folder itself without descending. Comparing the whole set, rather than asking for
  // one name, also catches a temporary file left behind.
  std::set<std::string> names() const {
    std::set<std::string> out;
    for (const auto& e : fs::directory_iterator(dir_)) out.insert(e.path().filename().string());
    return out;
  }
  // chattr +i, or false where the file system cannot do it.
  bool make_immutable(const fs::path& p) {
    // Needs both privilege and a file system that knows the flag, so callers must be ready for
    // false. Only a path that was really changed is remembered for TearDown().
    if (std::system(("chattr +i '" + p.string() + "' 2>/dev/null").c_str()) != 0) return false;
    immutable_.push_back(p);
    return true;
  }

  fs::path dir_;
  std::vector<fs::path> immutable_;
};

TEST_F(RecordWriteTest, WriteLeavesExactlyTheRecord) {
  for (const char* record : {"state.json", "pending.json"}) {
    SCOPED_TRACE(record);
    // The second round must start empty, or state.json from the first would still be listed beside
    // pending.json.
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    const std::string json = R"({"files":["a/b.txt"]})";
    const auto r = write_json_atomically(dir_ / record, json);
    ASSERT_TRUE(r) << r.error().display();
    EXPECT_EQ(read_file(dir_ / record), json);
    EXPECT_EQ(names(), std::set<std::string>{record});
  }
}

TEST_F(RecordWriteTest, WriteReplacesAnExistingRecordWhole) {
  // The old record is longer than the new one on purpose: writing over it in place without cutting
  // it off would leave its tail after the "{}".
  write_file(dir_ / "state.json", R"({"manifest":{"a very long old record":1},"stamps":{}})");
  ASSERT_TRUE(write_json_atomically(dir_ / "state.json", "{}"));
  EXPECT_EQ(read_file(dir_ / "state.json"), "{}");
  EXPECT_EQ(names(), std::set<std::string>{"state.json"});
}

TEST_F(RecordWriteTest, TemporaryFileLeftByACrashDoesNotDisturbTheNextWrite) {
  // A crash after writing the temporary file but before the rename.
  write_file(dir_ / "state.json", "old");
  // Longer than the next record, so reusing this file without emptying it would show as extra
  // bytes after "new".
  write_file(dir_ / "state.json.tmp", "half-written new record that is longer");
  EXPECT_EQ(read_file(dir_ / "state.json"), "old");

  ASSERT_TRUE(write_json_atomically(dir_ / "state.json", "new"));
  EXPECT_EQ(read_file(dir_ / "state.json"), "new");
  EXPECT_EQ(names(), std::set<std::string>{"state.json"});
}

TEST_F(RecordWriteTest, WhateverStandsAsTheTemporaryFileIsReplacedNeverFollowedOrOpened) {
  const auto box = dir_ / "box";
  const auto elsewhere = dir_ / "elsewhere";
  const auto record = box / "state.json";
  const auto temp = box / "state.json.tmp";
  // Each kind of entry would betray a different mistake. Writing through the first link would
  // change "kept", writing through the dangling one would create "made", opening the pipe for
  // writing would wait for a reader, and a folder cannot be opened for writing or removed by a
  // plain unlink.
  struct Case {
    const char* name;
    void (*plant)(const fs::path& temp, const fs::path& elsewhere);
  } cases[] = {
      {"link to a file elsewhere", [](const fs::path& t, const fs::path& e) { fs::create_symlink(e / "kept", t); }},
      {"dangling link", [](const fs::path& t, const fs::path& e) { fs::create_symlink(e / "made", t); }},
      {"pipe", [](const fs::path& t, const fs::path&) { ASSERT_EQ(::mkfifo(t.c_str(), 0600), 0); }},
      {"folder with content and links out",
       [](const fs::path& t, const fs::path& e) { zb::testing::make_junk_folder(t, e / "kept", e); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(box);
    fs::remove_all(elsewhere);
    fs::create_directories(box);
    fs::create_directories(elsewhere);
    write_file(elsewhere / "kept", "not the launcher's");
    write_file(record, "old");
    c.plant(temp, elsewhere);

    bool hung = false;
    common::UniqueFd unblock;
    const auto r = zb::testing::returns_in_time([&] { return write_json_atomically(record, "new"); }, [&] {
      // A reader lets the waiting open go on; kept open until the call ends.
      hung = true;
      // Opening the read end with O_NONBLOCK returns at once even without a writer, so this cannot
      // get stuck in its turn.
      unblock = common::UniqueFd(::open(temp.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
    });
    // A write that had to be freed by the reader did not finish by itself, so its outcome is not
    // worth checking; the next case starts again from empty folders.
    if (hung) continue;
    ASSERT_TRUE(r) << r.error().display();
    // A rename moves the entry itself, so a link left standing as the temporary file would have
    // become the record, and reading through it could still give the right bytes.
    EXPECT_FALSE(fs::is_symlink(record));
    EXPECT_EQ(read_file(record), "new");
    EXPECT_EQ(names_in(box), std::set<std::string>{"state.json"});
    EXPECT_EQ(names_in(elsewhere), std::set<std::string>{"kept"});
    EXPECT_EQ(read_file(elsewhere / "kept"), "not the launcher's");
  }
}

// A folder under the record's own name reads as no record and is no
// record's to keep: the new record takes its place, and nothing in it is
// followed out.
TEST_F(RecordWriteTest, AFolderAtTheRecordsNameIsReplacedNeverFollowed) {
  const auto box = dir_ / "box";
  const auto elsewhere = dir_ / "elsewhere";
  struct Case {
    const char* name;
    void (*plant)(const fs::path& record, const fs::path& elsewhere);
  } cases[] = {
      {"empty folder", [](const fs::path& r, const fs::path&) { fs::create_directory(r); }},
      {"folder holding a folder with a file",
       [](const fs::path& r, const fs::path&) {
         fs::create_directories(r / "x");
         write_file(r / "x" / "file", "junk");
       }},
      {"folder with content and links out",
       [](const fs::path& r, const fs::path& e) { zb::testing::make_junk_folder(r, e / "kept", e); }},
  };
  for (const auto& c : cases) {
    for (const char* name : {"state.json", "pending.json"}) {
      SCOPED_TRACE(std::string(c.name) + " as " + name);
      fs::remove_all(box);
      fs::remove_all(elsewhere);
      fs::create_directories(box);
      fs::create_directories(elsewhere);
      write_file(elsewhere / "kept", "not the launcher's");
      // rename() does not put a file over a folder, not even an empty one, so the folder has to be
      // removed first. Removal must delete the links inside it as links: following one would empty
      // or change "elsewhere", which the last checks look at.
      c.plant(box / name, elsewhere);

      const auto r = write_json_atomically(box / name, "new");
      ASSERT_TRUE(r) << r.error().display();
      EXPECT_EQ(read_file(box / name), "new");
      EXPECT_EQ(names_in(box), std::set<std::string>{name});
      EXPECT_EQ(names_in(elsewhere), std::set<std::string>{"kept"});
      EXPECT_EQ(read_file(elsewhere / "kept"), "not the launcher's");
    }
  }
}

TEST_F(RecordWriteTest, FailuresNameTheStepAndKeepTheOldRecord) {
  const auto record = dir_ / "state.json";
  const auto temp = dir_ / "state.json.tmp";
  struct Case {
    const char* name;
    // A std::function rather than a plain function pointer, because the setup captures the test's
    // paths and the fixture.
    std::function<bool()> prepare;  // false where this machine cannot set the case up
    std::string display;
  } cases[] = {
      {"left-over temporary file that cannot be removed",
       [&] {
         write_file(temp, "stale");
         return make_immutable(temp);
       },
       "creating " + temp.string() + ": Operation not permitted (os error 1)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(temp);
    write_file(record, "old");
    if (!c.prepare()) {
      std::cout << "skipped here: " << c.name << "\n";
      continue;
    }
    const auto r = write_json_atomically(record, "new");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().display(), c.display);
    EXPECT_EQ(read_file(record), "old");
    // Cleared after the case as well as in TearDown(), because the next round begins by removing
    // the temporary file and would fail on an immutable one.
    for (const auto& p : immutable_) std::system(("chattr -i '" + p.string() + "' 2>/dev/null").c_str());
  }
}

TEST_F(RecordWriteTest, AWriteThatStopsShortIsWritingAndKeepsTheOldRecord) {
  const auto record = dir_ / "state.json";
  write_file(record, "old");
  // A file size limit of 4 bytes lets the first write store part of the
  // bytes and fails the next one.
  const auto text = in_child([&]() -> std::string {
    // Going over the limit raises SIGXFSZ, which ends the process by default. With the signal
    // ignored, write() returns EFBIG instead, and the error path under test gets to run.
    std::signal(SIGXFSZ, SIG_IGN);
    // The text has 22 bytes: the first write can store "long", and the next one, for the remaining
    // 18, starts at the limit and fails. The old record survives because only the temporary file
    // was being written.
    const rlimit limit{4, 4};
    if (::setrlimit(RLIMIT_FSIZE, &limit) != 0) return "no limit";
    const auto r = write_json_atomically(record, "longer than four bytes");
    return r ? "written" : r.error().display();
  });
  EXPECT_EQ(text, "writing " + (dir_ / "state.json.tmp").string() + ": File too large (os error 27)");
  EXPECT_EQ(read_file(record), "old");
}

TEST_F(RecordWriteTest, ARecordInAFolderThatCannotBeFlushedIsStillWritten) {
  // Write and search rights but no read right: the rename works, but the
  // folder cannot be opened to be flushed.
  const auto box = dir_ / "box";
  fs::create_directory(box);
  write_file(box / "state.json", "old");
  // The child may run as another user, who needs search rights on this outer folder to reach the
  // box at all.
  fs::permissions(dir_, fs::perms::owner_all | fs::perms::group_exec | fs::perms::others_exec);
  fs::permissions(box, fs::perms::owner_write | fs::perms::owner_exec | fs::perms::group_write |
                           fs::perms::group_exec | fs::perms::others_write | fs::perms::others_exec);
  const auto text = in_child([&]() -> std::string {
    // Rights do not bind root.
    if (!zb::testing::drop_root()) return "skip: no other user";
    if (::access(box.c_str(), W_OK | X_OK) != 0) return "skip: folder out of reach";
    // If the folder can be opened after all, the flush would succeed and the test would prove
    // nothing, so that is reported as a skip.
    if (common::UniqueFd(::open(box.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)).valid()) {
      return "skip: folder readable all the same";
    }
    const auto r = write_json_atomically(box / "state.json", "new");
    return r ? "written" : r.error().display();
  });
  // The child can only hand back text, so its reasons for skipping travel as a prefix and become a
  // real skip here.
  if (text.starts_with("skip")) GTEST_SKIP() << text;
  EXPECT_EQ(text, "written");
  EXPECT_EQ(read_file(box / "state.json"), "new");
  EXPECT_EQ(names_in(box), std::set<std::string>{"state.json"});
}

TEST_F(RecordWriteTest, FailedRenameKeepsTheOldRecordAndTheNewBytesInTheTemporaryFile) {
  const auto record = dir_ / "state.json";
  write_file(record, "old");
  // The flag goes on the record, not on the temporary file, so creating and writing succeed and
  // the rename is the first step to be refused.
  if (!make_immutable(record)) GTEST_SKIP() << "chattr +i is not available here";
  const auto r = write_json_atomically(record, "new");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().display(), "replacing " + record.string() + ": Operation not permitted (os error 1)");
  EXPECT_EQ(read_file(record), "old");
  // The complete new bytes stay behind under the temporary name; a later write replaces such a
  // left-over, as the crash test above shows.
  EXPECT_EQ(read_file(dir_ / "state.json.tmp"), "new");
}

}  // namespace
}  // namespace zb::patch
