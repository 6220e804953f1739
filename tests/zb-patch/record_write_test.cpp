#include "zb-patch/stamp.hpp"
#include "zb-patch/record_write.hpp"

#include <fcntl.h>
#include <grp.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <iostream>
#include <limits>
#include <set>
#include <sstream>
#include <string>

#include <gtest/gtest.h>

#include "common/unique_fd.hpp"
#include "tests/support/paths.hpp"

namespace zb::patch {
namespace {

using zb::testing::read_file;
using zb::testing::write_file;

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Only a call that hangs takes this long.
constexpr auto kPatience = 10s;

std::set<std::string> names_in(const fs::path& dir) {
  std::set<std::string> out;
  for (const auto& e : fs::directory_iterator(dir)) out.insert(e.path().filename().string());
  return out;
}

// Runs `body` in a child process, which may change what this process must
// keep (its limits, its user), and returns the text the body returned.
std::string in_child(const std::function<std::string()>& body) {
  int out[2];
  if (::pipe2(out, O_CLOEXEC) != 0) return "no pipe";
  common::UniqueFd read_end(out[0]), write_end(out[1]);
  const pid_t child = ::fork();
  if (child < 0) return "no child";
  if (child == 0) {
    read_end.reset();
    const std::string text = body();
    (void)!::write(write_end.get(), text.data(), text.size());
    ::_exit(0);
  }
  write_end.reset();
  std::string text;
  char buffer[512];
  ssize_t n;
  while ((n = ::read(read_end.get(), buffer, sizeof buffer)) > 0) text.append(buffer, static_cast<std::size_t>(n));
  int status = 0;
  ::waitpid(child, &status, 0);
  return text;
}

class StampTest : public ::testing::Test {
 protected:
  void SetUp() override { dir_ = zb::testing::make_temp_dir("stamp"); }
  void TearDown() override {
    for (const auto& p : immutable_) std::system(("chattr -i '" + p.string() + "' 2>/dev/null").c_str());
    fs::remove_all(dir_);
  }

  static void set_mtime(const fs::path& p, std::int64_t sec, long nsec, int flags = 0) {
    const timespec times[2] = {{0, UTIME_OMIT}, {static_cast<time_t>(sec), nsec}};
    ASSERT_EQ(::utimensat(AT_FDCWD, p.c_str(), times, flags), 0) << p;
  }
  std::set<std::string> names() const {
    std::set<std::string> out;
    for (const auto& e : fs::directory_iterator(dir_)) out.insert(e.path().filename().string());
    return out;
  }
  // chattr +i, or false where the file system cannot do it.
  bool make_immutable(const fs::path& p) {
    if (std::system(("chattr +i '" + p.string() + "' 2>/dev/null").c_str()) != 0) return false;
    immutable_.push_back(p);
    return true;
  }

  fs::path dir_;
  std::vector<fs::path> immutable_;
};

TEST_F(StampTest, RegularFileHasItsSizeAndTimeAtHundredNanosecondResolution) {
  const auto file = dir_ / "game.pak";
  write_file(file, "12345");
  set_mtime(file, 1'700'000'000, 123'456'789);
  const auto stamp = measure_stamp(file);
  ASSERT_TRUE(stamp);
  EXPECT_EQ(stamp->size, 5u);
  EXPECT_EQ(stamp->modified_ns, 1'700'000'000'123'456'700u);
}

TEST_F(StampTest, TimesAroundTheEpochOfRealFiles) {
  struct Case {
    std::int64_t sec;
    long nsec;
    std::optional<std::uint64_t> modified_ns;
  } cases[] = {
      {0, 0, 0},
      {0, 99, 0},
      {0, 100, 100},  // 1970-01-01 00:00:00.0000001
      {0, 199, 100},
      {1, 0, 1'000'000'000},
      {-1, 999'999'999, std::nullopt},  // a moment before 1970
      {-86400, 0, std::nullopt},
  };
  const auto file = dir_ / "f";
  write_file(file, "");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.sec * 1'000'000'000 + c.nsec);
    set_mtime(file, c.sec, c.nsec);
    struct stat st {};
    ASSERT_EQ(::stat(file.c_str(), &st), 0);
    if (st.st_mtim.tv_sec != c.sec || st.st_mtim.tv_nsec != c.nsec) GTEST_SKIP() << "file system rounds times";
    const auto stamp = measure_stamp(file);
    EXPECT_EQ(stamp ? std::optional(stamp->modified_ns) : std::nullopt, c.modified_ns);
  }
}

TEST(StampTime, LimitsOfSixtyFourBits) {
  constexpr auto kMax = std::numeric_limits<std::uint64_t>::max();  // 18446744073709551615
  struct Case {
    std::int64_t sec;
    std::int64_t nsec;
    std::optional<std::uint64_t> modified_ns;
  } cases[] = {
      {18'446'744'073, 709'551'600, kMax - 15},  // the last 100 ns step that fits
      {18'446'744'073, 709'551'699, kMax - 15},
      {18'446'744'073, 709'551'700, std::nullopt},
      {18'446'744'074, 0, std::nullopt},
      {std::numeric_limits<std::int64_t>::max(), 0, std::nullopt},
      {std::numeric_limits<std::int64_t>::min(), 0, std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(stamp_time_ns(c.sec, c.nsec), c.modified_ns) << c.sec << " " << c.nsec;
}

TEST_F(StampTest, OnlyARegularFileHasAStampAndLinksAreFollowed) {
  const auto target = dir_ / "target";
  write_file(target, "abc");
  set_mtime(target, 1'600'000'000, 500);
  fs::create_symlink(target, dir_ / "link");
  // The link's own time differs, so a stamp of the link itself would show.
  set_mtime(dir_ / "link", 1'000'000'000, 0, AT_SYMLINK_NOFOLLOW);
  fs::create_directory(dir_ / "folder");
  fs::create_directory_symlink(dir_ / "folder", dir_ / "folder-link");
  fs::create_symlink(dir_ / "missing", dir_ / "dangling");
  ASSERT_EQ(::mkfifo((dir_ / "fifo").c_str(), 0600), 0);

  const auto through_link = measure_stamp(dir_ / "link");
  ASSERT_TRUE(through_link);
  EXPECT_EQ(*through_link, (Stamp{3, 1'600'000'000'000'000'500}));
  EXPECT_EQ(through_link, measure_stamp(target));

  for (const char* name : {"folder", "folder-link", "dangling", "fifo", "missing"}) {
    EXPECT_FALSE(measure_stamp(dir_ / name)) << name;
  }
}

TEST_F(StampTest, WriteLeavesExactlyTheRecord) {
  for (const char* record : {"state.json", "pending.json"}) {
    SCOPED_TRACE(record);
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    const std::string json = R"({"files":["a/b.txt"]})";
    const auto r = write_json_atomically(dir_ / record, json);
    ASSERT_TRUE(r) << r.error().display();
    EXPECT_EQ(read_file(dir_ / record), json);
    EXPECT_EQ(names(), std::set<std::string>{record});
  }
}

TEST_F(StampTest, WriteReplacesAnExistingRecordWhole) {
  write_file(dir_ / "state.json", R"({"manifest":{"a very long old record":1},"stamps":{}})");
  ASSERT_TRUE(write_json_atomically(dir_ / "state.json", "{}"));
  EXPECT_EQ(read_file(dir_ / "state.json"), "{}");
  EXPECT_EQ(names(), std::set<std::string>{"state.json"});
}

TEST_F(StampTest, TemporaryFileLeftByACrashDoesNotDisturbTheNextWrite) {
  // A crash after writing the temporary file but before the rename.
  write_file(dir_ / "state.json", "old");
  write_file(dir_ / "state.json.tmp", "half-written new record that is longer");
  EXPECT_EQ(read_file(dir_ / "state.json"), "old");

  ASSERT_TRUE(write_json_atomically(dir_ / "state.json", "new"));
  EXPECT_EQ(read_file(dir_ / "state.json"), "new");
  EXPECT_EQ(names(), std::set<std::string>{"state.json"});
}

TEST_F(StampTest, WhateverStandsAsTheTemporaryFileIsReplacedNeverFollowedOrOpened) {
  const auto box = dir_ / "box";
  const auto elsewhere = dir_ / "elsewhere";
  const auto record = box / "state.json";
  const auto temp = box / "state.json.tmp";
  struct Case {
    const char* name;
    void (*plant)(const fs::path& temp, const fs::path& elsewhere);
  } cases[] = {
      {"link to a file elsewhere", [](const fs::path& t, const fs::path& e) { fs::create_symlink(e / "kept", t); }},
      {"dangling link", [](const fs::path& t, const fs::path& e) { fs::create_symlink(e / "made", t); }},
      {"pipe", [](const fs::path& t, const fs::path&) { ASSERT_EQ(::mkfifo(t.c_str(), 0600), 0); }},
      {"folder with content and links out",
       [](const fs::path& t, const fs::path& e) {
         fs::create_directories(t / "inner");
         write_file(t / "inner" / "x", "junk");
         fs::create_symlink(e / "kept", t / "inner" / "to-file");
         fs::create_directory_symlink(e, t / "to-folder");
       }},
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

    auto call = std::async(std::launch::async, [&] { return write_json_atomically(record, "new"); });
    if (call.wait_for(kPatience) != std::future_status::ready) {
      ADD_FAILURE() << "the write waited on the pipe";
      // A reader lets the waiting open go on; kept open until the call ends.
      common::UniqueFd unblock(::open(temp.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
      (void)call.get();
      continue;
    }
    const auto r = call.get();
    ASSERT_TRUE(r) << r.error().display();
    EXPECT_FALSE(fs::is_symlink(record));
    EXPECT_EQ(read_file(record), "new");
    EXPECT_EQ(names_in(box), std::set<std::string>{"state.json"});
    EXPECT_EQ(names_in(elsewhere), std::set<std::string>{"kept"});
    EXPECT_EQ(read_file(elsewhere / "kept"), "not the launcher's");
  }
}

TEST_F(StampTest, FailuresNameTheStepAndKeepTheOldRecord) {
  const auto record = dir_ / "state.json";
  const auto temp = dir_ / "state.json.tmp";
  struct Case {
    const char* name;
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
    for (const auto& p : immutable_) std::system(("chattr -i '" + p.string() + "' 2>/dev/null").c_str());
  }
}

TEST_F(StampTest, AWriteThatStopsShortIsWritingAndKeepsTheOldRecord) {
  const auto record = dir_ / "state.json";
  write_file(record, "old");
  // A file size limit of 4 bytes lets the first write store part of the
  // bytes and fails the next one.
  const auto text = in_child([&]() -> std::string {
    std::signal(SIGXFSZ, SIG_IGN);
    const rlimit limit{4, 4};
    if (::setrlimit(RLIMIT_FSIZE, &limit) != 0) return "no limit";
    const auto r = write_json_atomically(record, "longer than four bytes");
    return r ? "written" : r.error().display();
  });
  EXPECT_EQ(text, "writing " + (dir_ / "state.json.tmp").string() + ": File too large (os error 27)");
  EXPECT_EQ(read_file(record), "old");
}

TEST_F(StampTest, ARecordInAFolderThatCannotBeFlushedIsStillWritten) {
  // Write and search rights but no read right: the rename works, but the
  // folder cannot be opened to be flushed.
  const auto box = dir_ / "box";
  fs::create_directory(box);
  write_file(box / "state.json", "old");
  fs::permissions(dir_, fs::perms::owner_all | fs::perms::group_exec | fs::perms::others_exec);
  fs::permissions(box, fs::perms::owner_write | fs::perms::owner_exec | fs::perms::group_write |
                           fs::perms::group_exec | fs::perms::others_write | fs::perms::others_exec);
  const auto text = in_child([&]() -> std::string {
    // Rights do not bind root, so the child becomes nobody.
    constexpr uid_t kNobody = 65534;
    if (::geteuid() == 0 &&
        (::setgroups(0, nullptr) != 0 || ::setresgid(kNobody, kNobody, kNobody) != 0 ||
         ::setresuid(kNobody, kNobody, kNobody) != 0)) {
      return "skip: no other user";
    }
    if (::access(box.c_str(), W_OK | X_OK) != 0) return "skip: folder out of reach";
    if (common::UniqueFd(::open(box.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)).valid()) {
      return "skip: folder readable all the same";
    }
    const auto r = write_json_atomically(box / "state.json", "new");
    return r ? "written" : r.error().display();
  });
  if (text.starts_with("skip")) GTEST_SKIP() << text;
  EXPECT_EQ(text, "written");
  EXPECT_EQ(read_file(box / "state.json"), "new");
  EXPECT_EQ(names_in(box), std::set<std::string>{"state.json"});
}

TEST_F(StampTest, FailedRenameKeepsTheOldRecordAndTheNewBytesInTheTemporaryFile) {
  const auto record = dir_ / "state.json";
  write_file(record, "old");
  if (!make_immutable(record)) GTEST_SKIP() << "chattr +i is not available here";
  const auto r = write_json_atomically(record, "new");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().display(), "replacing " + record.string() + ": Operation not permitted (os error 1)");
  EXPECT_EQ(read_file(record), "old");
  EXPECT_EQ(read_file(dir_ / "state.json.tmp"), "new");
}

}  // namespace
}  // namespace zb::patch
