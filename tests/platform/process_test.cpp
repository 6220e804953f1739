// What a started program gets of the launcher's own state: the environment
// as the launcher received it, every signal at its default and none
// blocked, whatever the launcher's libraries changed after its start.
#include <pthread.h>
#include <signal.h>
#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <iterator>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "common/json_reader.hpp"
#include "platform/child_process.hpp"
#include "platform/process.hpp"
#include "tests/support/eventually.hpp"
#include "tests/support/paths.hpp"
#include "tests/support/scoped_env.hpp"
#include "tests/support/test_server.hpp"

// POSIX leaves it to the program to declare this variable.
extern char** environ;

namespace zb::platform {
namespace {

namespace fs = std::filesystem;
namespace json = common::json;

// Filled once in main, before the tests run, and later compared with what each started program
// reports.
std::vector<std::string> received_environment;

std::vector<std::string> sorted(std::vector<std::string> items) {
  std::ranges::sort(items);
  return items;
}

// A missing or non-array member yields a marker instead of an empty list, so an incomplete report
// cannot pass the checks that expect nothing. Items must be strings, as each is dereferenced
// unchecked.
std::vector<std::string> strings_of(const json::Value* v) {
  std::vector<std::string> out;
  if (v == nullptr || v->as_array() == nullptr) return {"<missing>"};
  for (const auto& item : *v->as_array()) out.push_back(*item.as_string());
  return out;
}

// What the launcher's libraries do to it after its start: GLib ignores
// SIGPIPE, the web view shell sets a variable for its own web process, and
// a thread may block a signal. Undone when it goes.
class LauncherLikeState {
 public:
  LauncherLikeState() : webkit_variable_("WEBKIT_DISABLE_DMABUF_RENDERER", "1") {
    // An ignored signal stays ignored across exec, whereas a handler is reset to the default, so
    // ignoring is the case that could leak into a started program.
    old_pipe_ = std::signal(SIGPIPE, SIG_IGN);
    sigset_t blocked;
    sigemptyset(&blocked);
    // The mask belongs to the calling thread and is inherited through fork and exec, so the
    // program must be started from the thread that built this object.
    sigaddset(&blocked, SIGUSR1);
    ::pthread_sigmask(SIG_BLOCK, &blocked, &old_mask_);
  }
  ~LauncherLikeState() {
    ::pthread_sigmask(SIG_SETMASK, &old_mask_, nullptr);
    std::signal(SIGPIPE, old_pipe_);
  }
  LauncherLikeState(const LauncherLikeState&) = delete;
  LauncherLikeState& operator=(const LauncherLikeState&) = delete;

 private:
  zb::testing::ScopedEnv webkit_variable_;
  sighandler_t old_pipe_ = SIG_DFL;
  sigset_t old_mask_{};
};

TEST(StartedPrograms, GetTheReceivedEnvironmentDefaultSignalsAndAnEmptyMask) {
  zb::testing::OwnedFolder folder(zb::testing::make_temp_dir("process"));
  const fs::path game = ZB_TEST_GAME;
  struct Row {
    const char* name;
    std::function<bool(const std::string& report_arg)> start;
  };
  const Row rows[] = {
      {"a program the launcher waits for (the game)",
       [&](const std::string& arg) {
         auto child = spawn_child(game, {arg}, folder.path());
         EXPECT_TRUE(child) << child.error();
         return child && child->wait() == 0;
       }},
      {"a program started and left (browser, uninstaller, installer)",
       [&](const std::string& arg) {
         // Success here only says that the program was started; its report may not be written yet.
         auto started = start_detached(game, {arg}, /*search_path=*/false);
         EXPECT_TRUE(started) << started.error();
         return started.has_value();
       }},
  };
  int n = 0;
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // The counter gives report-1.json and report-2.json, so the second row cannot read the report
    // left by the first.
    const fs::path report = folder.path() / fmt::format("report-{}.json", ++n);
    {
      // Lives only while the program is started, so the checks below run with the launcher's own
      // state restored.
      const LauncherLikeState changed;
      ASSERT_TRUE(row.start("--report-to=" + report.string()));
    }
    // The closing newline marks a finished report; parsing as soon as the file appeared could meet
    // half a line.
    ASSERT_TRUE(zb::testing::eventually([&] { return zb::testing::read_file(report).ends_with("\n"); }));
    auto line = json::parse(zb::testing::read_file(report));
    ASSERT_TRUE(line) << zb::testing::read_file(report);
    EXPECT_EQ(strings_of(line->find("ignored")), std::vector<std::string>{});
    EXPECT_EQ(strings_of(line->find("blocked")), std::vector<std::string>{});
    const auto env = sorted(strings_of(line->find("env")));
    // set_difference needs both lists sorted the same way. A leaked variable appears in added
    // alone, while one whose value changed appears in both added and lost.
    const auto given = sorted(received_environment);
    std::vector<std::string> added, lost;
    std::ranges::set_difference(env, given, std::back_inserter(added));
    std::ranges::set_difference(given, env, std::back_inserter(lost));
    EXPECT_EQ(added, std::vector<std::string>{}) << "set in the launcher after its start";
    EXPECT_EQ(lost, std::vector<std::string>{});
  }
}

TEST(StandardDescriptors, AClosedOneIsHeldByDevNullSoNoLaterFileTakesItsNumber) {
  struct stat null_device {};
  ASSERT_EQ(::stat("/dev/null", &null_device), 0);
  // In a child of its own: the test program's descriptors stay as they are.
  for (int closed : {0, 2}) {
    SCOPED_TRACE(closed);
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    // The child leaves through _exit on every path, so it never returns into the test runner or
    // flushes output buffers copied from the parent.
    if (pid == 0) {
      ::close(closed);
      hold_standard_descriptors();
      struct stat held {};
      // st_rdev names the device behind a node, so equal values mean the descriptor refers to the
      // null device, however it was opened.
      if (::fstat(closed, &held) != 0 || held.st_rdev != null_device.st_rdev) ::_exit(3);
      // open returns the lowest free number. Were 0 still closed, this file would become
      // descriptor 0 and the child would exit with 4; with 0 to 2 all held it gets 3 or more.
      const int later = ::open("/proc/self/status", O_RDONLY | O_CLOEXEC);
      ::_exit(later > 2 ? 0 : 4);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    // A child ended by a signal has no meaningful exit status, so a normal exit is checked as
    // well.
    EXPECT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0) << "3: not /dev/null there, 4: a later open took the number";
  }
}

}  // namespace
}  // namespace zb::platform

int main(int argc, char** argv) {
  // First thing, as the launcher does.
  zb::platform::keep_entry_environment();
  // The strings are copied before GoogleTest starts and before any test changes a variable, so the
  // list stays as the program received it.
  for (char** e = environ; *e != nullptr; ++e) zb::platform::received_environment.emplace_back(*e);
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
