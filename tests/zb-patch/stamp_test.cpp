#include "zb-patch/stamp.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <limits>
#include <set>
#include <sstream>
#include <string>

#include <gtest/gtest.h>

#include "tests/support/paths.hpp"

namespace zb::patch {
namespace {

using zb::testing::read_file;
using zb::testing::write_file;

namespace fs = std::filesystem;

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

TEST_F(StampTest, FailuresNameTheStepAndKeepTheOldRecord) {
  const auto record = dir_ / "state.json";
  const auto temp = dir_ / "state.json.tmp";
  struct Case {
    const char* name;
    void (*prepare)(const fs::path& temp);
    std::string display;
  } cases[] = {
      {"temporary name is a folder", [](const fs::path& t) { fs::create_directory(t); },
       "creating " + temp.string() + ": Is a directory (os error 21)"},
      {"disk full", [](const fs::path& t) { fs::create_symlink("/dev/full", t); },
       "writing " + temp.string() + ": No space left on device (os error 28)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(temp);
    write_file(record, "old");
    c.prepare(temp);
    const auto r = write_json_atomically(record, "new");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().display(), c.display);
    EXPECT_EQ(read_file(record), "old");
  }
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
