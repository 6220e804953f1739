/*
 * Checks where the per-user folders are placed and which path the running program reports for
 * itself. A table of environment settings is run against both folder functions, with expected
 * paths written as templates that are filled in for each folder. Two smaller tests check that each
 * folder obeys its own variable and that the program's path leads to the running binary.
 */
#include "platform/known_folders.hpp"

#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/support/scoped_env.hpp"

namespace zb::platform {
namespace {

namespace fs = std::filesystem;

fs::path password_home() {
  const passwd* entry = ::getpwuid(::getuid());
  // With no entry for this user the result is an empty path, which is not absolute, so the first
  // test stops at its assertion.
  return entry ? fs::path(entry->pw_dir) : fs::path();
}

TEST(KnownFolders, FollowTheXdgVariablesThenHomeThenThePasswordDatabase) {
  const auto pw = password_home();
  ASSERT_TRUE(pw.is_absolute()) << "no home in the password database";
  using Opt = std::optional<std::string>;
  struct Case {
    const char* label;
    Opt xdg;
    Opt home;
    std::string below;  // expected, below the home when relative
  } cases[] = {
      {"absolute variable", "/x/dir", "/h", "/x/dir"},
      {"absolute variable without a home", "/x/dir", std::nullopt, "/x/dir"},
      {"variable with a trailing slash kept", "/x/dir/", "/h", "/x/dir/"},
      {"relative variable ignored", "rel/dir", "/h", "/h/{}"},
      {"empty variable ignored", "", "/h", "/h/{}"},
      {"no variable", std::nullopt, "/h", "/h/{}"},
      {"no variable, no home", std::nullopt, std::nullopt, "{pw}/{}"},
      {"empty home", std::nullopt, "", "{pw}/{}"},
      {"relative home", std::nullopt, "h", "{pw}/{}"},
  };
  struct Folder {
    const char* variable;
    const char* below_home;
    std::optional<fs::path> (*get)();
  } folders[] = {
      {"XDG_CONFIG_HOME", ".config", roaming_app_data_dir},
      {"XDG_DATA_HOME", ".local/share", local_app_data_dir},
  };
  for (const auto& f : folders) {
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(f.variable) + ": " + c.label);
      testing::ScopedEnv env;
      // Both variables are cleared before one is set, so a value from the caller's environment
      // cannot decide a case.
      env.set("XDG_CONFIG_HOME", std::nullopt);
      env.set("XDG_DATA_HOME", std::nullopt);
      env.set(f.variable, c.xdg);
      env.set("HOME", c.home);
      std::string expected = c.below;
      // For XDG_DATA_HOME with no home, "{pw}/{}" and a password home of /home/u become
      // "/home/u/.local/share".
      if (auto at = expected.find("{pw}"); at != std::string::npos) expected.replace(at, 4, pw.string());
      if (auto at = expected.find("{}"); at != std::string::npos) expected.replace(at, 2, f.below_home);
      const auto got = f.get();
      ASSERT_TRUE(got);
      // Comparing the native strings also catches a doubled separator, which path equality would
      // overlook.
      EXPECT_EQ(got->native(), fs::path(expected).native());
    }
  }
}

TEST(KnownFolders, TheTwoFoldersReadTheirOwnVariable) {
  testing::ScopedEnv env;
  env.set("HOME", "/h");
  env.set("XDG_CONFIG_HOME", "/cfg");
  env.set("XDG_DATA_HOME", "/data");
  EXPECT_EQ(roaming_app_data_dir(), fs::path("/cfg"));
  EXPECT_EQ(local_app_data_dir(), fs::path("/data"));
}

TEST(KnownFolders, ExecutablePathIsThisTestProgram) {
  const auto exe = executable_path();
  ASSERT_TRUE(exe);
  EXPECT_TRUE(exe->is_absolute()) << *exe;
  EXPECT_EQ(exe->filename(), "platform_known_folders_test");
  EXPECT_TRUE(fs::is_regular_file(*exe));
  // Compares the files themselves, following the /proc link, so a different spelling of the path
  // would still match.
  EXPECT_TRUE(fs::equivalent(*exe, "/proc/self/exe"));
}

}  // namespace
}  // namespace zb::platform
