// zb-test-guard, which every test of the build runs under: a test program
// that leaves a process behind fails, naming it, and its output pipe closes
// once the guard has ended the process.
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "common/json.hpp"
#include "tests/support/program_run.hpp"

namespace zb::testing {
namespace {

namespace json = zb::common::json;

// Far beyond what any case needs: only a guard that never lets go meets it.
constexpr std::chrono::seconds kHang{120};

TEST(TestGuard, PassesWhatLeavesNothingAndFailsWhatLeavesAProcessNamingIt) {
  // A script that leaves `command` running, once it runs under its own
  // name (not as the shell's copy before its exec), and exits with `code`.
  const auto leaving = [](const std::string& command, const std::string& named, int code) {
    return fmt::format("{} & until pgrep -f '^{}$' >/dev/null; do sleep 0.01; done; exit {}", command, named, code);
  };
  // Seconds with this program's id as their fraction: no run of the test
  // beside this one leaves the same command line.
  const auto sleep = [](int seconds) { return fmt::format("sleep {}.{}", seconds, ::getpid()); };
  struct Case {
    const char* label;
    std::string script;
    int exit_status;
    std::optional<std::string> named;  // the command line reported as left
  } cases[] = {
      {"leaves nothing", "exit 0", 0, std::nullopt},
      {"fails and leaves nothing", "exit 3", 3, std::nullopt},
      {"a child that ended before the test", "sleep 0 & wait; exit 0", 0, std::nullopt},
      {"ended by a signal", "kill -TERM $$", 128 + 15, std::nullopt},
      // The child holds the guard's standard output, as ctest's pipe.
      {"leaves a child on its output", leaving(sleep(600), sleep(600), 0), 1, sleep(600)},
      {"fails and leaves a child", leaving(sleep(601), sleep(601), 4), 4, sleep(601)},
      // Orphaned into a session of its own, deaf to SIGTERM.
      {"leaves a daemon that ignores SIGTERM", "trap '' TERM; " + leaving("setsid " + sleep(602), sleep(602), 0), 1,
       sleep(602)},
      {"leaves a grandchild below a child", leaving("sh -c '" + sleep(603) + " & wait'", sleep(603), 0), 1, sleep(603)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    // run_program returns once everything holding the output has ended.
    auto run = run_program(ZB_TEST_GUARD, {"/bin/sh", "-c", c.script}, kHang);
    ASSERT_TRUE(run.has_value()) << run.error();
    EXPECT_EQ(run->exit_status, c.exit_status) << run->err;
    if (c.named) {
      EXPECT_EQ(run->err.rfind("zb-test-guard: /bin/sh left ", 0), 0u) << run->err;
      EXPECT_NE(run->err.find(*c.named + "\n"), std::string::npos) << run->err;
    } else {
      EXPECT_EQ(run->err, "");
    }
  }
}

TEST(TestGuard, ReportsAProgramThatCannotStart) {
  auto run = run_program(ZB_TEST_GUARD, {"/nonexistent/test-program"}, kHang);
  ASSERT_TRUE(run.has_value()) << run.error();
  EXPECT_EQ(run->exit_status, 127);
  EXPECT_EQ(run->err,
            "zb-test-guard: cannot start /nonexistent/test-program: "
            "No such file or directory\n");
}

TEST(TestGuard, EveryTestOfThisBuildRunsUnderIt) {
  auto run = run_program(ZB_CTEST, {"--test-dir", ZB_BINARY_DIR, "--show-only=json-v1"}, kHang);
  ASSERT_TRUE(run.has_value()) << run.error();
  ASSERT_EQ(run->exit_status, 0) << run->err;
  auto listing = json::parse(run->out);
  ASSERT_TRUE(listing.has_value()) << listing.error().text();
  const auto* tests = listing->find("tests");
  ASSERT_TRUE(tests != nullptr && tests->is_array());
  EXPECT_GT(tests->as_array()->size(), 1u);
  for (const auto& test : *tests->as_array()) {
    const auto* name = test.find("name");
    const auto* command = test.find("command");
    ASSERT_TRUE(name != nullptr && name->is_string());
    ASSERT_TRUE(command != nullptr && command->is_array() && !command->as_array()->empty()) << *name->as_string();
    const auto* program = command->as_array()->front().as_string();
    ASSERT_TRUE(program != nullptr) << *name->as_string();
    EXPECT_EQ(std::filesystem::path(*program), std::filesystem::path(ZB_TEST_GUARD)) << *name->as_string();
  }
}

}  // namespace
}  // namespace zb::testing
