// The install id (read back, or made anew and stored) and the device name.
#include "app/core/install_id.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <optional>
#include <regex>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/unique_fd.hpp"
#include "tests/support/paths.hpp"
#include "tests/support/scoped_env.hpp"

namespace zb::app {
namespace {

namespace fs = std::filesystem;
using zb::testing::read_file;
using zb::testing::write_file;

const std::regex kNewId("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}");
constexpr std::string_view kId = "0f8e2c6a-3b1d-4e5f-9a7b-c2d4e6f80a1b";
constexpr std::string_view kIdInCapitals = "0F8E2C6A-3B1D-4E5F-9A7B-C2D4E6F80A1B";

class InstallId : public ::testing::Test {
 protected:
  void SetUp() override { dir_ = zb::testing::make_temp_dir("install-id"); }
  void TearDown() override { fs::remove_all(dir_); }
  fs::path dir_;
};

TEST_F(InstallId, AWellFormedIdIsKeptAsWrittenAndTheFileLeftAlone) {
  struct Row {
    std::string content;
    std::string_view id;
  };
  const std::vector<Row> rows = {
      {std::string(kId), kId},
      {std::string(kId) + "\n", kId},
      {"\r\n \t" + std::string(kId) + "\r\n", kId},
      {std::string(kIdInCapitals), kIdInCapitals},
      // Unicode white space too: no-break space and em space.
      {"\xC2\xA0" + std::string(kId) + "\xE2\x80\x83", kId},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.content);
    const fs::path file = dir_ / "install_id";
    write_file(file, row.content);
    EXPECT_EQ(load_install_id(file), row.id);
    EXPECT_EQ(read_file(file), row.content);
  }
}

TEST_F(InstallId, AnythingElseIsReplacedByANewStoredId) {
  std::string with_g(kId);
  with_g[3] = 'g';
  std::string dash_moved(kId);
  std::swap(dash_moved[8], dash_moved[9]);
  const std::vector<std::string> contents = {
      "",
      with_g,
      std::string(kId.substr(0, 35)),
      std::string(kId) + "a",
      dash_moved,
      std::string(kId) + " x",
      // Two ids are not one.
      std::string(kId) + "\n" + std::string(kId),
      // Not UTF-8.
      std::string(kId) + "\n\xFF",
  };
  for (const auto& content : contents) {
    SCOPED_TRACE(content);
    const fs::path file = dir_ / "install_id";
    write_file(file, content);
    const std::string id = load_install_id(file);
    EXPECT_TRUE(std::regex_match(id, kNewId)) << id;
    EXPECT_EQ(read_file(file), id);
  }
}

// Only a regular file of a few KiB can hold the id; anything else is read
// no further than its type or size, without waiting, and counts as no id.
TEST_F(InstallId, WhatIsNoSmallRegularFileHoldsNoId) {
  const fs::path file = dir_ / "install_id";
  struct Case {
    const char* label;
    std::function<void()> plant;
  } cases[] = {
      {"a link to /dev/zero", [&] { fs::create_symlink("/dev/zero", file); }},
      {"sparse, 8 GiB",
       [&] {
         write_file(file, "");
         ASSERT_EQ(::truncate(file.c_str(), off_t{8} << 30), 0);
       }},
      {"a named pipe", [&] { ASSERT_EQ(::mkfifo(file.c_str(), 0600), 0); }},
      {"an id in more white space than the cap", [&] { write_file(file, std::string(kId) + std::string(5000, ' ')); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    fs::remove(file);
    c.plant();
    const std::string id = load_install_id(file);
    EXPECT_TRUE(std::regex_match(id, kNewId)) << id;
    EXPECT_TRUE(fs::is_character_file("/dev/zero"));
  }
}

TEST_F(InstallId, AMissingFileIsMadeWithItsFoldersAndReadBackLater) {
  const fs::path file = dir_ / "roaming" / "net.zembrithal.launcher" / "install_id";
  const std::string id = load_install_id(file);
  EXPECT_TRUE(std::regex_match(id, kNewId)) << id;
  EXPECT_EQ(read_file(file), id);  // 36 bytes, no line feed
  EXPECT_EQ(load_install_id(file), id);
}

TEST_F(InstallId, AnUnwritablePlaceGivesAFreshIdOnEveryStart) {
  // A file where the folder should be, and a folder where the file should be.
  write_file(dir_ / "not-a-folder", "x");
  fs::create_directories(dir_ / "install_id");
  for (const fs::path& file : {dir_ / "not-a-folder" / "install_id", dir_ / "install_id"}) {
    SCOPED_TRACE(file.string());
    const std::string first = load_install_id(file);
    const std::string second = load_install_id(file);
    EXPECT_TRUE(std::regex_match(first, kNewId)) << first;
    EXPECT_TRUE(std::regex_match(second, kNewId)) << second;
    EXPECT_NE(first, second);
  }
  EXPECT_EQ(read_file(dir_ / "not-a-folder"), "x");
}

// A new id replaces the entry whole: a link there is not written through,
// and a write that fails (a full disk) leaves the old file as it was.
TEST_F(InstallId, ANewIdNeverWritesThroughALinkNorTruncatesTheOldFile) {
  const fs::path file = dir_ / "install_id";
  const fs::path other = dir_ / "other";
  const std::string other_bytes = "not the launcher's, and no id";

  fs::create_symlink(other, file);
  write_file(other, other_bytes);
  const std::string id = load_install_id(file);
  EXPECT_TRUE(std::regex_match(id, kNewId)) << id;
  EXPECT_EQ(read_file(other), other_bytes);
  EXPECT_FALSE(fs::is_symlink(file));
  EXPECT_EQ(read_file(file), id);

  // No room for 36 bytes: the file may grow to 4 bytes only.
  fs::remove(file);
  write_file(file, "old");
  {
    rlimit old_limit{};
    ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &old_limit), 0);
    const auto old_handler = std::signal(SIGXFSZ, SIG_IGN);
    rlimit small = old_limit;
    small.rlim_cur = 4;
    ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
    const std::string unstored = load_install_id(file);
    ::setrlimit(RLIMIT_FSIZE, &old_limit);
    std::signal(SIGXFSZ, old_handler);
    EXPECT_TRUE(std::regex_match(unstored, kNewId)) << unstored;
  }
  EXPECT_EQ(read_file(file), "old");
  EXPECT_EQ(zb::testing::names_in(dir_), (std::set<std::string>{"install_id", "other"}));
}

// A new id killed before its rename left its temporary file: the next new
// id removes it, but not one a running start holds.
TEST_F(InstallId, ANewIdRemovesWhatKilledOnesLeft) {
  const fs::path file = dir_ / "install_id";
  const fs::path left = dir_ / "install_id.0123456789abcdef.tmp";
  const fs::path held = dir_ / "install_id.fedcba9876543210.tmp";
  write_file(left, "0f8e2c6a-3b1d");
  write_file(held, "being written");
  common::UniqueFd writer(::open(held.c_str(), O_WRONLY | O_CLOEXEC));
  ASSERT_TRUE(writer.valid());
  ASSERT_EQ(::flock(writer.get(), LOCK_EX), 0);

  const std::string id = load_install_id(file);
  EXPECT_TRUE(std::regex_match(id, kNewId)) << id;
  EXPECT_EQ(zb::testing::names_in(dir_), (std::set<std::string>{"install_id", "install_id.fedcba9876543210.tmp"}));
  EXPECT_EQ(load_install_id(file), id);
}

TEST_F(InstallId, NewIdsSetOnlyTheVersionAndVariantBits) {
  // Nothing is stored here, so every call makes a new id.
  const fs::path file = dir_ / "install_id";
  fs::create_directories(file);
  std::set<std::string> ids;
  std::set<char> variants;
  std::set<char> after_version;
  for (int i = 0; i < 256; ++i) {
    const std::string id = load_install_id(file);
    ASSERT_TRUE(std::regex_match(id, kNewId)) << id;
    ids.insert(id);
    variants.insert(id[19]);
    after_version.insert(id[15]);
  }
  EXPECT_EQ(ids.size(), 256u);
  EXPECT_EQ(variants, (std::set<char>{'8', '9', 'a', 'b'}));
  EXPECT_GT(after_version.size(), 8u);
}

std::string repeat(std::string_view piece, int times) {
  std::string out;
  for (int i = 0; i < times; ++i) out += piece;
  return out;
}

TEST(DeviceName, FromComputerNameElseHostName) {
  const std::string e_acute = "\xC3\xA9";
  const std::string rocket = "\xF0\x9F\x9A\x80";
  struct Row {
    std::optional<std::string> computer_name;
    std::optional<std::string> host_name;
    std::string want;
  };
  const std::vector<Row> rows = {
      {"DESK-7", "box", "Zembrithal Launcher (DESK-7)"},
      {std::nullopt, "box", "Zembrithal Launcher (box)"},
      {"", "box", "Zembrithal Launcher"},
      {std::nullopt, "", "Zembrithal Launcher"},
      {std::nullopt, std::nullopt, "Zembrithal Launcher"},
      {"\xFF\xFE", "box", "Zembrithal Launcher (box)"},
      {"\xFF\xFE", "\xC0\xAF", "Zembrithal Launcher"},
      {"B\xC3\xBCro " + rocket, std::nullopt, "Zembrithal Launcher (B\xC3\xBCro " + rocket + ")"},
      // 21 characters before the name and one after: 78 fit whole.
      {std::string(78, 'a'), std::nullopt, "Zembrithal Launcher (" + std::string(78, 'a') + ")"},
      {std::string(79, 'a'), std::nullopt, "Zembrithal Launcher (" + std::string(79, 'a')},
      {std::string(90, 'a'), std::nullopt, "Zembrithal Launcher (" + std::string(79, 'a')},
      // The cut counts characters, not bytes.
      {repeat(e_acute, 90), std::nullopt, "Zembrithal Launcher (" + repeat(e_acute, 79)},
      {repeat(rocket, 78), std::nullopt, "Zembrithal Launcher (" + repeat(rocket, 78) + ")"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.computer_name.value_or("<unset>") + " / " + row.host_name.value_or("<unset>"));
    testing::ScopedEnv computer("COMPUTERNAME", row.computer_name);
    testing::ScopedEnv host("HOSTNAME", row.host_name);
    EXPECT_EQ(make_device_name(), row.want);
  }
}

}  // namespace
}  // namespace zb::app
