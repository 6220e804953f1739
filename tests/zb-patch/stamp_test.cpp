/*
 * Checks how a file's size and modification time become a stamp. The fixture's tests set times on
 * real files in a temporary folder and measure them again, while values a file system may not hold
 * go straight to the conversion function. Both ways expect nanoseconds since 1970, rounded down to
 * a multiple of 100, and no value for a time before 1970 or past 64 bits.
 */
#include "zb-patch/stamp.hpp"

#include <fcntl.h>
#include <sys/stat.h>

#include <cstdint>
#include <filesystem>
#include <limits>
#include <optional>

#include <gtest/gtest.h>

#include "tests/support/paths.hpp"

namespace zb::patch {
namespace {

using zb::testing::write_file;

namespace fs = std::filesystem;

class StampTest : public ::testing::Test {
 protected:
  void SetUp() override { dir_ = zb::testing::make_temp_dir("stamp"); }
  void TearDown() override { fs::remove_all(dir_); }

  // UTIME_OMIT leaves the access time alone. Passing AT_SYMLINK_NOFOLLOW in flags changes a link
  // itself instead of its target.
  static void set_mtime(const fs::path& p, std::int64_t sec, long nsec, int flags = 0) {
    const timespec times[2] = {{0, UTIME_OMIT}, {static_cast<time_t>(sec), nsec}};
    ASSERT_EQ(::utimensat(AT_FDCWD, p.c_str(), times, flags), 0) << p;
  }

  fs::path dir_;
};


TEST_F(StampTest, RegularFileHasItsSizeAndTimeAtHundredNanosecondResolution) {
  const auto file = dir_ / "game.pak";
  write_file(file, "12345");
  set_mtime(file, 1'700'000'000, 123'456'789);
  const auto stamp = measure_stamp(file);
  ASSERT_TRUE(stamp);
  EXPECT_EQ(stamp->size, 5u);
  // The last two digits are dropped, not rounded: 456'789 becomes 456'700.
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
    // Read back first, because a file system with coarser times would make the expected values
    // wrong. The skip ends the whole test, not just this case.
    if (st.st_mtim.tv_sec != c.sec || st.st_mtim.tv_nsec != c.nsec) GTEST_SKIP() << "file system rounds times";
    const auto stamp = measure_stamp(file);
    EXPECT_EQ(stamp ? std::optional(stamp->modified_ns) : std::nullopt, c.modified_ns);
  }
}

// Rounding down comes before the limit counts: 709'551'699 is past the maximum as it stands but
// fits as 709'551'600, while 709'551'700 does not. The extreme seconds would overflow if
// multiplied by a billion without a range check.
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

  // "missing" was never created and is also where "dangling" points. Folders, a pipe and absent
  // paths all give an empty result, so a caller cannot tell them apart by it.
  for (const char* name : {"folder", "folder-link", "dangling", "fifo", "missing"}) {
    EXPECT_FALSE(measure_stamp(dir_ / name)) << name;
  }
}

}  // namespace
}  // namespace zb::patch
