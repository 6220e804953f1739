/*
 * Runs the capped file reader over real files in a scratch folder and compares what comes back,
 * either the content or an errno value, with a table. The fixture makes the folder before a test
 * and removes it afterwards, so the tests share no files. A second test reads from /proc, where
 * the size a file states says nothing about its content.
 */
#include "common/capped_read.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include <gtest/gtest.h>

#include "common/result.hpp"
#include "tests/support/paths.hpp"

namespace zb::common {
namespace {

namespace fs = std::filesystem;
using zb::testing::make_temp_dir;
using zb::testing::write_file;

class CappedRead : public ::testing::Test {
 protected:
  void SetUp() override { dir_ = make_temp_dir("capped-read"); }
  void TearDown() override { fs::remove_all(dir_); }
  fs::path dir_;
};

TEST_F(CappedRead, ReadsRegularFilesUpToTheCapAndRefusesEverythingElse) {
  write_file(dir_ / "small", "0123456789");
  write_file(dir_ / "empty", "");
  ASSERT_EQ(::truncate((dir_ / "small").c_str(), 10), 0);
  {
    // A sparse file far beyond any cap: refused from its size, nothing read.
    write_file(dir_ / "sparse", "");
    // 1 << 40 is one tebibyte; the shift is done in off_t because a plain int can't hold the
    // result.
    ASSERT_EQ(::truncate((dir_ / "sparse").c_str(), off_t{1} << 40), 0);
  }
  // Nobody opens the writing end, so a blocking open for reading would hang the test here.
  ASSERT_EQ(::mkfifo((dir_ / "fifo").c_str(), 0600), 0);
  fs::create_directory(dir_ / "folder");
  fs::create_symlink(dir_ / "small", dir_ / "link");
  fs::create_symlink("/dev/zero", dir_ / "zero");

  struct Case {
    const char* name;
    std::size_t cap;
    FinalLink links;
    // Holds the content or the errno value, so one comparison covers success and failure alike.
    zb::Result<std::string, int> want;
  } cases[] = {
      {"small", 10, FinalLink::refuse, "0123456789"},
      {"small", 9, FinalLink::refuse, std::unexpected(EFBIG)},
      {"empty", 0, FinalLink::refuse, ""},
      {"sparse", 64 << 20, FinalLink::follow, std::unexpected(EFBIG)},
      {"fifo", 4096, FinalLink::follow, std::unexpected(EINVAL)},  // no wait for a writer
      {"folder", 4096, FinalLink::follow, std::unexpected(EINVAL)},
      {"link", 4096, FinalLink::follow, "0123456789"},
      {"link", 4096, FinalLink::refuse, std::unexpected(ELOOP)},
      {"zero", 4096, FinalLink::follow, std::unexpected(EINVAL)},  // a device, never read
      {"missing", 4096, FinalLink::follow, std::unexpected(ENOENT)},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(read_capped_file(dir_ / c.name, c.cap, c.links), c.want) << c.name << " cap " << c.cap;
  }
}

TEST_F(CappedRead, AFileLongerThanItsStatedSizeIsCutOffAtTheCap) {
  // /proc files are regular and report size 0, yet hold more: the read
  // itself must stop one byte past the cap.
  const auto cut = read_capped_file("/proc/self/maps", 16, FinalLink::follow);
  ASSERT_FALSE(cut.has_value());
  EXPECT_EQ(cut.error(), EFBIG);
  // With a cap of 1 MiB the same file is readable, so the EFBIG above stems from the 16-byte cap.
  // A failure would turn into an empty string and be caught too.
  EXPECT_FALSE(read_capped_file("/proc/self/maps", 1 << 20, FinalLink::follow).value_or("").empty());
}

}  // namespace
}  // namespace zb::common
