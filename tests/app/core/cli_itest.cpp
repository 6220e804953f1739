// The command-line modes, run as the launcher program itself: arguments,
// environment, exit code, standard error and the settings file afterwards.
#include "app/core/cli.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <map>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "app/shared/settings.hpp"
#include "tests/support/child_process.hpp"
#include "tests/support/engine_fixture.hpp"
#include "tests/support/paths.hpp"
#include "zb-patch/layout.hpp"

namespace zb::app {
namespace {

namespace fs = std::filesystem;

// What one run left behind. An exit code of -1 stands for a launcher that could not be started;
// `err` then holds the reason for that instead of the launcher's own output.
struct Outcome {
  int exit_code = -1;
  std::string err;
  std::string out;
};

// Where the launcher's standard error goes.
enum class ErrorStream { file, closed, full, pipe_without_reader };

// Gives the stream's name for the trace of a failed case. The switch has no default, so a compiler
// can warn when a new enumerator is not handled; the return after it serves a value outside the
// enum.
const char* name_of(ErrorStream e) {
  switch (e) {
    case ErrorStream::file:
      return "a file";
    case ErrorStream::closed:
      return "closed";
    case ErrorStream::full:
      return "/dev/full";
    case ErrorStream::pipe_without_reader:
      return "a pipe without a reader";
  }
  return "?";
}

// Only a launcher that hangs takes this long, even under a sanitizer on a
// slow machine; it is then killed and the test fails, instead of leaving it
// to the test's time limit.
constexpr std::chrono::seconds kHangPatience{120};

// Waits for the launcher to end; kills it when it has not ended in time.
int wait_in_time(pid_t pid) {
  // A process descriptor becomes readable when its process ends, which lets poll wait with a time
  // limit that waitpid does not offer. Where the call is not supported the result is negative, the
  // limit is skipped and waitpid below waits for as long as it takes.
  const int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
  if (pidfd >= 0) {
    pollfd ended{pidfd, POLLIN, 0};
    // poll takes its limit as an int in milliseconds: 120 s become 120000.
    const auto limit = static_cast<int>(std::chrono::milliseconds(kHangPatience).count());
    int ready = 0;
    // A signal handled by the test program interrupts poll without the launcher having ended, so
    // the wait starts again, with the full limit.
    while ((ready = ::poll(&ended, 1, limit)) < 0 && errno == EINTR) {
    }
    ::close(pidfd);
    // Zero means that the limit passed. The child has not been reaped yet, so its number cannot
    // have gone to another process and the kill reaches the launcher. The failure is recorded
    // without returning, so that the child is still killed and reaped.
    if (ready == 0) {
      ADD_FAILURE() << "the launcher did not end within " << kHangPatience.count() << " s";
      ::kill(pid, SIGKILL);
    }
  }
  int status = 0;
  // Reaps the child whether it ended by itself or was killed; without this it would remain a
  // zombie. EINTR again means no more than that the wait was interrupted.
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  return status;
}

// Runs the launcher with `args`; `env` entries replace (or, with a value of
// none, remove) the process's variables.
Outcome run_launcher(const std::vector<std::string>& args, const std::map<std::string, std::optional<std::string>>& env,
                     const fs::path& work, ErrorStream err = ErrorStream::file) {
  // The first element is the program's own path, as argv[0]; the arguments of the case follow it.
  std::vector<std::string> argv{(zb::testing::binary_dir() / "app" / "zembrithal-launcher").string()};
  argv.insert(argv.end(), args.begin(), args.end());
  // Standard output goes to a file in every mode of `err`. O_TRUNC matters because several tests
  // run the launcher more than once in the same folder: without it a shorter output would keep the
  // tail of an earlier one.
  std::vector<zb::testing::ChildFd> fds{zb::testing::ChildFd::file(1, work / "out", O_WRONLY | O_CREAT | O_TRUNC)};
  // -1 marks that no pipe was made; the close after the start relies on it.
  int pipe_ends[2] = {-1, -1};
  switch (err) {
    case ErrorStream::file:
      fds.push_back(zb::testing::ChildFd::file(2, work / "err", O_WRONLY | O_CREAT | O_TRUNC));
      break;
    case ErrorStream::closed:
      fds.push_back(zb::testing::ChildFd::closed(2));
      break;
    // The device opens normally, but a write to it fails with ENOSPC, as on a full disk.
    case ErrorStream::full:
      fds.push_back(zb::testing::ChildFd::file(2, "/dev/full", O_WRONLY));
      break;
    case ErrorStream::pipe_without_reader:
      // The read end is closed before the launcher starts, so its first write already finds no
      // reader: it gets EPIPE, and SIGPIPE with it unless that signal is ignored or blocked.
      EXPECT_EQ(::pipe2(pipe_ends, O_CLOEXEC), 0);
      ::close(pipe_ends[0]);
      fds.push_back(zb::testing::ChildFd::from(2, pipe_ends[1]));
      break;
  }
  const auto started = zb::testing::start_child(argv, fds, zb::testing::environment_with(env));
  // The child has its standard error by now, so the parent's write end is no longer needed and
  // would leak with each such run.
  if (pipe_ends[1] >= 0) ::close(pipe_ends[1]);
  // An EXPECT and not an ASSERT, because the ASSERT macros return without a value and cannot be
  // used in a function that returns an Outcome. The next line does the returning.
  EXPECT_TRUE(started) << started.error();
  if (!started) return {-1, started.error(), ""};
  // The wait comes before the files are read, so that they hold the complete output.
  const int status = wait_in_time(*started);
  // A signal shows as 128 + its number, as a shell reports it.
  return {zb::testing::exit_code(status), zb::testing::read_file(work / "err"),
          zb::testing::read_file(work / "out")};
}

// Gives each test a temporary root with two folders that stand in for the user's roaming and local
// application data. They reach the launcher through APPDATA and LOCALAPPDATA, so its settings file
// and default game folder lie inside the root, and the test can prepare them before a run and look
// at them afterwards.
class CommandLine : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = zb::testing::make_temp_dir("cli");
    roaming_ = root_ / "roaming";
    local_ = root_ / "local";
    fs::create_directories(roaming_);
    fs::create_directories(local_);
    // Just the path is set here; neither the file nor its folder is made. Tests that write the
    // file by hand make the folder first, while save_settings_file needs no such preparation.
    settings_path_ = roaming_ / "net.zembrithal.launcher" / "settings.json";
  }
  void TearDown() override { fs::remove_all(root_); }

  // No session bus: the credential store fails at once, as it may anywhere.
  std::map<std::string, std::optional<std::string>> env(std::optional<std::string> appdata,
                                                        std::optional<std::string> localappdata) const {
    // The bus address names a socket that does not exist inside the root. DISPLAY is removed, so a
    // run does not reach an X display of the person running the tests.
    return {{"APPDATA", appdata}, {"LOCALAPPDATA", localappdata},
            {"DBUS_SESSION_BUS_ADDRESS", "unix:path=" + (root_ / "no-bus").string()}, {"DISPLAY", std::nullopt}};
  }
  // The usual run: both folders set and standard error caught in a file.
  Outcome run(const std::vector<std::string>& args) { return run_launcher(args, env(roaming_, local_), root_); }

  fs::path root_, roaming_, local_, settings_path_;
};

// Calls run_command_line in this process instead of starting the program; no value means that no
// mode was recognised. The near misses differ from a real mode by letter case, an added value, a
// trailing space or a single dash, so the match has to be exact.
TEST(CommandLineModes, OtherArgumentsStartTheWindow) {
  for (const auto& args : std::vector<std::vector<std::string>>{
           {}, {"--verbose"}, {"--Forget-Login"}, {"--forget-login=1"}, {"--uninstall-game "}, {"-forget-login"}}) {
    // The first case has no arguments, so there is no args[0] to print for it.
    EXPECT_EQ(run_command_line(args), std::nullopt) << (args.empty() ? "" : args[0]);
  }
}

TEST_F(CommandLine, ForgetLoginPrintsNothingAndEndsWithZero) {
  // The mode given twice counts as given once.
  const Outcome o = run({"--forget-login", "--forget-login"});
  EXPECT_EQ(o.exit_code, 0);
  EXPECT_EQ(o.err, "");
  EXPECT_EQ(o.out, "");
  // Forgetting the login must not create a settings file as a side effect.
  EXPECT_FALSE(fs::exists(settings_path_));
}

TEST_F(CommandLine, UninstallNeedsBothFolders) {
  struct Case {
    std::vector<std::string> args;
    // No value removes the variable, while "" sets it to nothing; both count as missing. The last
    // two cases add --forget-login before or after the uninstall: in either order the uninstall's
    // need for both folders decides the exit code.
    std::optional<std::string> appdata, localappdata;
  } cases[] = {
      {{"--uninstall-game"}, roaming_.string(), ""},
      {{"--uninstall-game"}, std::nullopt, local_.string()},
      {{"--uninstall-game", "--forget-login"}, std::nullopt, local_.string()},
      {{"--forget-login", "--uninstall-game"}, "", std::nullopt},
  };
  for (const auto& c : cases) {
    const Outcome o = run_launcher(c.args, env(c.appdata, c.localappdata), root_);
    EXPECT_EQ(o.exit_code, 1);
    // The whole of standard error is compared, so the forgotten login must not add a line of its
    // own.
    EXPECT_EQ(o.err, "APPDATA and LOCALAPPDATA must be set\n");
  }
}

TEST_F(CommandLine, WithoutSettingsTheDefaultFolderIsUninstalledAndNoFileIsMade) {
  const auto game = local_ / "Zembrithal" / "Game";
  // Three files are installed, which is the number the message below reports; the launcher's own
  // record in the folder is not counted. The count appears once although the mode is given twice.
  zb::testing::make_installed(game, {{"game.bin", "g"}, {"data/a.pak", "a"}, {"data/b.pak", "b"}});
  const Outcome o = run({"--uninstall-game", "--uninstall-game"});
  EXPECT_EQ(o.exit_code, 0);
  EXPECT_EQ(o.err, "removed 3 game files\n");
  EXPECT_FALSE(fs::exists(game));
  EXPECT_FALSE(fs::exists(local_ / "Zembrithal")) << "the emptied product folder goes too";
  // Where there was no settings file the uninstall works from the defaults and must not write them
  // out.
  EXPECT_FALSE(fs::exists(settings_path_));
}

TEST_F(CommandLine, AFailedFolderStaysInTheSettingsAndTheOthersAreForgotten) {
  const auto game = root_ / "Game";
  const auto old_ok = root_ / "old-ok";
  const auto old_bad = root_ / "old-bad";
  zb::testing::make_installed(game, {{"game.bin", "g"}});
  zb::testing::make_installed(old_ok, {{"game.bin", "g"}});
  zb::testing::make_installed(old_bad, {{"game.bin", "g"}});
  // Overwrites the install record, so that the launcher cannot tell which files in this folder
  // belong to the game. The other two folders keep good records.
  zb::testing::write_file(old_bad / patch::kStateDirName / patch::kStateFileName, "damaged");
  Settings s = default_settings(local_);
  s.install_dir = game;
  // The good folder comes before the bad one, and the result has to list the bad one alone.
  s.previous_install_dirs = {old_ok, old_bad};
  ASSERT_TRUE(save_settings_file(s, settings_path_));

  const Outcome o = run({"--uninstall-game"});
  EXPECT_EQ(o.exit_code, 1);
  // The comparison is exact: with one folder failed, standard error holds that failure and no line
  // about the files removed from the other two.
  EXPECT_EQ(o.err, "Could not uninstall the game from " + old_bad.string() +
                       ": invalid manifest: the install record in " + (old_bad / ".zb-patch").string() +
                       " is damaged, so the game's files are unknown; install the game again, then uninstall it\n");
  const Settings after = load_settings(settings_path_, default_settings(local_));
  // The chosen folder stays in the settings although its game was uninstalled; it is the list of
  // previous folders that shrinks.
  EXPECT_EQ(after.install_dir, game) << "never changed";
  EXPECT_EQ(after.previous_install_dirs, FolderList{old_bad});
  EXPECT_FALSE(fs::exists(game / "game.bin"));
  EXPECT_FALSE(fs::exists(old_ok));
}

// Nothing beside the settings file keeps the uninstall from forgetting a
// removed folder, and a linked settings file stays linked.
TEST_F(CommandLine, TheRemovedFolderIsForgottenWhateverLiesBesideTheSettings) {
  const auto game = root_ / "Game";
  const auto old_ok = root_ / "old-ok";
  const auto real = root_ / "dotfiles" / "launcher.json";
  struct Case {
    const char* label;
    // Runs after the settings were saved, because the link case moves the saved file away and puts
    // a link in its place.
    std::function<void()> plant;
    bool linked;
  } cases[] = {
      {"a folder named like a temporary file",
       [&] { fs::create_directories(settings_path_.parent_path() / "settings.json.tmp" / "x"); }, false},
      {"the settings file is a link",
       [&] {
         fs::create_directories(real.parent_path());
         fs::rename(settings_path_, real);
         fs::create_symlink(real, settings_path_);
       },
       true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    // Clears what the case before left. remove_all deletes a link itself and not its target, so
    // the folder of the real file needs a removal of its own.
    fs::remove_all(settings_path_.parent_path());
    fs::remove_all(real.parent_path());
    zb::testing::make_installed(game, {{"game.bin", "g"}});
    zb::testing::make_installed(old_ok, {{"game.bin", "g"}});
    Settings s = default_settings(local_);
    s.install_dir = game;
    s.previous_install_dirs = {old_ok};
    ASSERT_TRUE(save_settings_file(s, settings_path_));
    c.plant();

    const Outcome o = run({"--uninstall-game"});
    EXPECT_EQ(o.exit_code, 0) << o.err;
    EXPECT_FALSE(fs::exists(old_ok));
    // Reads through the link in the second case, so the shortened list must have reached the real
    // file.
    EXPECT_TRUE(load_settings(settings_path_, default_settings(local_)).previous_install_dirs.empty());
    // A save that renamed a new file over this path would have replaced the link with a plain
    // file.
    EXPECT_EQ(fs::is_symlink(settings_path_), c.linked);
  }
}

// A settings file of many megabytes is read like any other; one too large
// to be read stops the uninstall, which then cannot know the folders.
TEST_F(CommandLine, ALargeSettingsFileIsReadAndAnOverlargeOneFailsTheUninstall) {
  const auto game = root_ / "Game";
  // A game in the default folder as well: if the launcher failed to read the large file and fell
  // back to the defaults, it would remove this one instead.
  const auto default_game = local_ / "Zembrithal" / "Game";
  zb::testing::make_installed(game, {{"game.bin", "g"}});
  zb::testing::make_installed(default_game, {{"game.bin", "g"}});
  fs::create_directories(settings_path_.parent_path());
  // The padding is 9 * 1,048,576 = 9,437,184 spaces in a member of its own.
  const std::string large = R"({"channel":"beta","install_dir":")" + game.string() + R"(","padding":")" +
                            std::string(std::size_t{9} << 20, ' ') + R"("})";
  zb::testing::write_file(settings_path_, large);

  Outcome o = run({"--uninstall-game"});
  EXPECT_EQ(o.exit_code, 0) << o.err;
  EXPECT_EQ(o.err, "removed 1 game files\n");
  EXPECT_FALSE(fs::exists(game));
  EXPECT_TRUE(fs::exists(default_game / "game.bin"));
  // No previous folder had to be forgotten, so the file must stay as it was to the byte, padding
  // included.
  EXPECT_EQ(zb::testing::read_file(settings_path_), large);

  // Sparse: its size alone is over the cap.
  zb::testing::write_file(settings_path_, "");
  // truncate lengthens the empty file to one byte over the cap without storing data, so the test
  // needs no 128 MiB of disk.
  ASSERT_EQ(::truncate(settings_path_.c_str(), static_cast<off_t>(kMaxSettingsFileSize + 1)), 0);
  o = run({"--uninstall-game"});
  EXPECT_EQ(o.exit_code, 1);
  EXPECT_EQ(o.err, "Could not read the settings file " + settings_path_.string() +
                       ": it is larger than 128 MiB, so the install folders are unknown; nothing was uninstalled\n");
  // Settings that cannot be read are not the same as settings that are missing: the defaults must
  // not be used, or this game would go.
  EXPECT_TRUE(fs::exists(default_game / "game.bin"));
  // The file that could not be read is left in place and not replaced by a fresh one.
  EXPECT_EQ(fs::file_size(settings_path_), kMaxSettingsFileSize + 1);
}

// Many previous folders, none of them there any more: each is gone through
// once and forgotten, and the uninstall ends.
TEST_F(CommandLine, AnUninstallOfAHundredAndFiftyThousandPreviousFoldersEnds) {
  const auto game = root_ / "Game";
  zb::testing::make_installed(game, {{"game.bin", "g"}});
  std::string text = R"({"channel":"beta","install_dir":")" + game.string() + R"(","previous_install_dirs":[)";
  constexpr int kFolders = 150'000;
  // Written as text, with a comma before each entry but the first; the paths run from
  // /nonexistent/prev/000000 to /nonexistent/prev/149999.
  for (int i = 0; i < kFolders; ++i) text += fmt::format(R"({}"/nonexistent/prev/{:06}")", i > 0 ? "," : "", i);
  text += "]}";
  fs::create_directories(settings_path_.parent_path());
  zb::testing::write_file(settings_path_, text);

  const Outcome o = run({"--uninstall-game"});
  EXPECT_EQ(o.exit_code, 0) << o.err;
  EXPECT_EQ(o.err, "removed 1 game files\n");
  EXPECT_FALSE(fs::exists(game));
  const Settings after = load_settings(settings_path_, default_settings(local_));
  EXPECT_EQ(after.install_dir, game);
  EXPECT_EQ(after.channel, "beta");
  // A folder that no longer exists counts as done and not as failed, so it leaves the list and the
  // exit code stays 0.
  EXPECT_TRUE(after.previous_install_dirs.empty());
}

// A line that cannot be written is lost; the exit code is what it would be.
TEST_F(CommandLine, AStandardErrorThatCannotBeWrittenChangesNoExitCode) {
  const auto damaged = root_ / "damaged";
  zb::testing::make_installed(damaged, {{"game.bin", "g"}});
  zb::testing::write_file(damaged / patch::kStateDirName / patch::kStateFileName, "damaged");
  // The five cases run under each of the three broken streams, 15 runs in all. The damaged folder
  // can be shared between them because its uninstall fails each time and leaves it there. In the
  // "uninstalled" case no game is installed at all, which still ends with 0.
  struct Case {
    const char* label;
    std::vector<std::string> args;
    std::optional<std::string> appdata;
    std::optional<fs::path> install_dir;  // written into the settings first
    int exit_code;
  } cases[] = {
      {"forget the sign-in", {"--forget-login"}, roaming_.string(), std::nullopt, 0},
      {"no folders", {"--uninstall-game"}, std::nullopt, std::nullopt, 1},
      {"uninstalled", {"--uninstall-game"}, roaming_.string(), std::nullopt, 0},
      {"a folder failed", {"--uninstall-game"}, roaming_.string(), damaged, 1},
      // No display: the start's own failure line, then 101.
      {"the window cannot start", {}, roaming_.string(), std::nullopt, 101},
  };
  for (const auto err : {ErrorStream::closed, ErrorStream::full, ErrorStream::pipe_without_reader}) {
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(c.label) + ", standard error " + name_of(err));
      // Without this the settings of the damaged case, or a file written by an earlier run, would
      // decide which folder the next case works on.
      fs::remove(settings_path_);
      if (c.install_dir) {
        Settings s = default_settings(local_);
        s.install_dir = *c.install_dir;
        ASSERT_TRUE(save_settings_file(s, settings_path_));
      }
      auto environment = env(c.appdata, local_.string());
      // env() has already removed DISPLAY; with this one gone too the window has neither kind of
      // display to open on. The two XDG folders below point into the root, away from the user's
      // own.
      environment["WAYLAND_DISPLAY"] = std::nullopt;
      environment["XDG_CONFIG_HOME"] = (root_ / "config").string();
      environment["XDG_DATA_HOME"] = (root_ / "data").string();
      // With the readerless pipe this also shows that SIGPIPE does not end the launcher: that
      // would be reported as 128 + 13 = 141.
      EXPECT_EQ(run_launcher(c.args, environment, root_, err).exit_code, c.exit_code);
    }
  }
}

}  // namespace
}  // namespace zb::app
