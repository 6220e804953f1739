// The dispatcher and the application core's own commands, on real files.
#include "app/core/dispatcher.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <set>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "app/core/core_commands.hpp"
#include "app/shared/install_dirs.hpp"
#include "common/unique_fd.hpp"
#include "platform/known_folders.hpp"
#include "platform/shell.hpp"
#include "tests/support/app_fixture.hpp"
#include "tests/support/child_process.hpp"
#include "tests/support/engine_fixture.hpp"
#include "tests/support/eventually.hpp"
#include "tests/support/failing_calls.hpp"
#include "tests/support/launcher_version.hpp"
#include "tests/support/own_folder.hpp"
#include "tests/support/paths.hpp"

namespace zb::app {
namespace {

namespace fs = std::filesystem;
using zb::testing::TestApp;

// Turns an answer into one string, so that a test can compare any outcome with a literal. A
// success is the bare JSON text; an error and a rejection get a prefix that no JSON text starts
// with, and a name that is no command gives the fixed text in angle brackets.
std::string reply_of(const std::optional<Answer>& a) {
  if (!a) return "<not handled>";
  if (const auto* s = std::get_if<std::string>(&*a)) return *s;
  if (const auto* e = std::get_if<ApiError>(&*a)) return "error " + serialize_api_error(*e);
  return "rejected " + std::get<Rejection>(*a).text;
}

// Runs commands against a whole test app that lives in a temporary root. The app is optional
// because it can be built only once the root exists and has to be gone before the root is deleted.
class Dispatcher : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = zb::testing::make_temp_dir("dispatch");
    app_.emplace(root_);
  }
  void TearDown() override {
    // Order matters: the app works on files below the root, so it ends before they are removed.
    app_.reset();
    fs::remove_all(root_);
  }
  AppState& state() { return *app_->app->state; }
  // Sends a command through the dispatcher and flattens its answer; without arguments the command
  // gets an empty JSON object.
  std::string call(std::string_view name, std::string_view args = "{}") { return reply_of(app_->call(name, args)); }

  fs::path root_;
  std::optional<TestApp> app_;
};

// The near misses cover letter case, a trailing space, an empty name, a real name with something
// added and a name longer than any command.
TEST_F(Dispatcher, OnlyExactNamesAreCommands) {
  for (const char* name : {"Play", "play ", "", "play2", "Overview", "overview ", "open_link2", "xx",
                           "a_name_much_longer_than_any_command_is"}) {
    EXPECT_EQ(call(name), "<not handled>") << name;
  }
  EXPECT_EQ(platform::command_not_found("Play"), "Command Play not found");
}

// The first unreadable argument decides the text, and the body does not run, so no settings file
// appears. An array in place of an object has no keys, so it reads as a missing key.
TEST_F(Dispatcher, ArgumentsThatCannotBeReadAreRejectedBeforeTheBody) {
  struct Case {
    const char* name;
    const char* args;
    const char* text;
  } cases[] = {
      {"save_settings", R"({"channel":"live"})",
       "invalid args `installDir` for command `save_settings`: command save_settings missing required key installDir"},
      {"save_settings", R"({"installDir":"/games","channel":5})",
       "invalid args `channel` for command `save_settings`: invalid type: integer `5`, expected a string"},
      {"open_link", R"({"url":null})", "invalid args `url` for command `open_link`: invalid type: null, expected a string"},
      {"pick_install_dir", R"({"current":true})",
       "invalid args `current` for command `pick_install_dir`: invalid type: boolean `true`, expected a string"},
      {"open_link", "[]", "invalid args `url` for command `open_link`: command open_link missing required key url"},
      // A value that cannot be read as data fails the argument that holds it.
      {"save_settings", R"({"installDir":"/games","channel":"\ud800"})",
       "invalid args `channel` for command `save_settings`: unexpected end of hex escape at line 1 column 41"},
      {"patch", R"({"verify":1e400})", "invalid args `verify` for command `patch`: number out of range at line 1 column 15"},
  };
  // The columns count from 1 over the whole arguments text. In the lone surrogate case the value's
  // opening quote is column 34 and the escape takes 35 to 40, so the error falls on the closing
  // quote at 41, where a second escape should begin. In the verify case column 15 is the last
  // digit of 1e400.
  for (const auto& c : cases) EXPECT_EQ(call(c.name, c.args), std::string("rejected ") + c.text) << c.name;
  EXPECT_FALSE(fs::exists(state().settings_path)) << "nothing ran";
}

TEST_F(Dispatcher, TheSmallCommandsAnswerOnTheCallersThread) {
  // Captured by reference and read as soon as dispatch returns: the test holds only if the
  // responder has run by then, on this thread.
  bool answered_inline = false;
  Call c{"cancel_signup", "{}", nullptr, Responder([&](Answer a) { answered_inline = std::holds_alternative<std::string>(a); })};
  ASSERT_TRUE(dispatch(**app_, std::move(c)));
  EXPECT_TRUE(answered_inline);
}

TEST_F(Dispatcher, CancelCommandsEndWhatWaitsAndNothingElse) {
  // With no attempt waiting the command still succeeds.
  EXPECT_EQ(call("cancel_oauth"), "null");
  common::SignalSender sender;
  // Taken before the sender is moved into the slot, since the test has no sender to ask
  // afterwards.
  const common::Signal signal = sender.signal();
  {
    // The inner block gives the lock back before the command runs, which has to take the same
    // lock.
    auto slot = state().oauth.lock();
    (*slot)->current = OauthAttempt{3, std::move(sender)};
    (*slot)->next_id = 4;
  }
  EXPECT_EQ(call("cancel_oauth"), "null");
  EXPECT_TRUE(signal.is_set());
  {
    auto slot = state().oauth.lock();
    EXPECT_FALSE((*slot)->current);
    // Cancelling empties the slot but keeps the counter at 4, so the number 3 of the ended attempt
    // is not given out again.
    EXPECT_EQ((*slot)->next_id, 4u);
  }

  **state().signup.lock() = PendingSignup{"code", "verifier", OauthProvider::steam};
  EXPECT_EQ(call("cancel_signup"), "null");
  EXPECT_FALSE(**state().signup.lock());

  EXPECT_EQ(call("cancel_patch"), "null") << "an empty slot";
  // The slot gets a copy of this flag. Copies share one state, which is why cancelling through the
  // slot can be seen here.
  common::CancelFlag flag;
  **state().patching.lock() = flag;
  EXPECT_EQ(call("cancel_patch"), "null");
  EXPECT_TRUE(flag.is_set());
}

TEST_F(Dispatcher, OverviewKeysInTheirOrder) {
  const std::string install_dir = app_->defaults.install_dir.string();
  // The reply is compared as text and not as parsed JSON, so the order of the keys is part of what
  // is checked. In a fresh app the account and the installed version are null and not left out.
  EXPECT_EQ(call("overview"),
            R"({"settings":{"api_url":")" + app_->defaults.api_url + R"(","channel":"live","install_dir":")" +
                install_dir + R"(","previous_install_dirs":[],"previous_install_dir_count":0},)"
                R"("account":null,"remembered_email":null,)"
                R"("installed_version":null,"launcher_version":")" + std::string(zb::testing::kLauncherVersion) +
                R"(","game_running":false,"patching":false})");

  // The version in the reply comes from the install record in the game folder, so an install has
  // to be made there; the values set after it live in memory.
  zb::testing::make_installed(app_->defaults.install_dir, {{"game.bin", "x"}}, "1.2.3");
  state().session.lock()->auth = Auth{Account{"7", "p@example.com"}, "token", std::nullopt};
  state().game_running->store(true);
  **state().patching.lock() = common::CancelFlag();
  const std::string reply = call("overview");
  // Just the part from the account to the end is compared; the settings before it were checked
  // above.
  EXPECT_NE(reply.find(R"("account":{"id":"7","email":"p@example.com"},"remembered_email":null,)"
                       R"("installed_version":"1.2.3","launcher_version":")" + std::string(zb::testing::kLauncherVersion) +
                       R"(","game_running":true,"patching":true})"),
            std::string::npos)
      << reply;
}

// The folder is checked before the channel: the second case has both wrong and gets the folder's
// message. Blanks alone are no channel name, and capitals, a leading dash, an underscore and 33
// letters are refused as well.
TEST_F(Dispatcher, SaveSettingsRefusals) {
  const auto folder = root_ / "games";
  const std::string ok_folder = folder.string();
  struct Case {
    std::string install_dir;
    std::string channel;
    std::string text;
  } cases[] = {
      {"games", "live", R"(error {"code":"invalid_settings","message":"The install folder must be a full path."})"},
      {"", "Live", R"(error {"code":"invalid_settings","message":"The install folder must be a full path."})"},
      {ok_folder, "Live", R"(error {"code":"invalid_settings","message":"Unknown channel name."})"},
      {ok_folder, "-beta", R"(error {"code":"invalid_settings","message":"Unknown channel name."})"},
      {ok_folder, "beta_2", R"(error {"code":"invalid_settings","message":"Unknown channel name."})"},
      {ok_folder, "  ", R"(error {"code":"invalid_settings","message":"Unknown channel name."})"},
      {ok_folder, std::string(33, 'a'), R"(error {"code":"invalid_settings","message":"Unknown channel name."})"},
  };
  for (const auto& c : cases) {
    const std::string args = R"({"installDir":")" + c.install_dir + R"(","channel":")" + c.channel + R"("})";
    EXPECT_EQ(call("save_settings", args), c.text) << args;
  }
  // A file where the folder should be: the write test's own message.
  zb::testing::write_file(root_ / "file", "x");
  // The path is absolute, so it passes the first check and fails when the launcher tries to use it
  // as a folder. The expected text itself contains a parenthesis followed by a quote, which would
  // end a plain raw string; hence the ~ delimiter.
  EXPECT_EQ(call("save_settings", R"({"installDir":")" + (root_ / "file").string() + R"(","channel":"live"})"),
            R"(error {"code":"invalid_settings","message":"Can't install to )" + (root_ / "file").string() +
                R"~(: Not a directory (os error 20)"})~");

  **state().patching.lock() = common::CancelFlag();
  // Folder and channel are both valid here, so the refusal can come just from the update that is
  // under way.
  EXPECT_EQ(call("save_settings", R"({"installDir":")" + ok_folder + R"(","channel":"live"})"),
            R"(error {"code":"busy","message":"Wait for the update to finish."})");
  // None of the refusals above may have written the settings.
  EXPECT_FALSE(fs::exists(state().settings_path));
}

// On a file system whose locks fail (an NFS home without a lock daemon
// answers ENOLCK to every flock) a save still writes the file: only the
// sweep of what killed saves left is given up there.
TEST(DispatcherWithoutLocks, SaveSettingsWritesTheFile) {
  // A plain test without the fixture: the fixture would build its app in this process, while here
  // the app must be built in the child, after the filter is in place.
  const fs::path root = zb::testing::make_temp_dir("dispatch-no-locks");
  const fs::path settings = root / "config" / "settings.json";
  const fs::path left = root / "config" / "settings.json.0123456789abcdef.tmp";
  fs::create_directories(left.parent_path());
  zb::testing::write_file(left, "left by a killed save");
  const std::string folder = (root / "games").string();
  // The filter cannot be taken off again, so it is set in a child process, which sends back its
  // result as a string. A leading "skip" tells the parent that the filter could not be installed.
  const std::string reply = zb::testing::in_child([&]() -> std::string {
    if (!zb::testing::fail_flock_with(ENOLCK)) return "skip: no seccomp filter here";
    // Made after the filter, so that the app's threads have it too.
    TestApp app(root);
    return reply_of(app.call("save_settings", R"({"installDir":")" + folder + R"(","channel":"beta"})"));
  });
  if (reply.starts_with("skip")) {
    // GTEST_SKIP returns from the test, so the folder is removed before it.
    fs::remove_all(root);
    GTEST_SKIP() << reply;
  }
  EXPECT_EQ(reply, R"({"api_url":")" + zb::app::default_api_url() + R"(","channel":"beta","install_dir":")" +
                       folder + R"(","previous_install_dirs":[],"previous_install_dir_count":0})");
  // Read by the parent, whose locks work, from the file that the child wrote.
  const Settings saved = load_settings(settings, default_settings(root / "local"));
  EXPECT_EQ(saved.install_dir, folder);
  EXPECT_EQ(saved.channel, "beta");
  // Without a lock the launcher cannot tell whether another save still uses this file, so it has
  // to stay.
  EXPECT_EQ(zb::testing::read_file(left), "left by a killed save");
  // The save's own temporary file must be gone, although the sweep was given up.
  EXPECT_EQ(zb::testing::names_in(root / "config"),
            (std::set<std::string>{"settings.json", "settings.json.0123456789abcdef.tmp"}));
  fs::remove_all(root);
}

// The system would cut a path at its NUL and work on another folder (here
// the link, which the write test's probe would replace).
TEST_F(Dispatcher, SaveSettingsRefusesAFolderWithANulBeforeTouchingTheDisk) {
  fs::create_directories(root_ / "real");
  fs::create_symlink(root_ / "real", root_ / "link");
  const std::string root = root_.string();
  for (const std::string& folder : {root + R"(/link\u0000)", root + R"(/link\u0000/games)", root + R"(/new\u0000)",
                                   R"(\u0000)" + root, root + R"(/link\u0000 )"}) {
    EXPECT_EQ(call("save_settings", R"({"installDir":")" + folder + R"(","channel":"live"})"),
              R"(error {"code":"invalid_settings","message":"The install folder must be a full path."})")
        << folder;
    EXPECT_TRUE(fs::is_symlink(root_ / "link")) << folder;
    // Neither the new folder nor a file from the write test may have appeared, and the link must
    // still be there, not replaced by a probe.
    EXPECT_EQ(zb::testing::names_in(root_), (std::set<std::string>{"link", "real"})) << folder;
    EXPECT_TRUE(fs::is_empty(root_ / "real")) << folder;
  }
}

// Members no command reads need only be well-formed JSON, whatever they hold.
TEST_F(Dispatcher, ArgumentsNoCommandReadsNeedOnlyBeWellFormed) {
  // The rest of the arguments, placed after the junk member so that the reader has to get past the
  // junk to find the two keys it needs.
  const std::string folder = (root_ / "games").string();
  const std::string args_end = R"("installDir":")" + folder + R"(","channel":"live"})";
  const std::string saved = R"({"api_url":")" + app_->defaults.api_url + R"(","channel":"live","install_dir":")" +
                            folder + R"(","previous_install_dirs":[],"previous_install_dir_count":0})";
  // Badly formed text yields no keys at all, so the answer names the first key the command asks
  // for and not the place of the mistake.
  const std::string unreadable =
      "rejected invalid args `installDir` for command `save_settings`: command save_settings missing required key "
      "installDir";
  struct Case {
    const char* label;
    std::string junk;
    std::string answer;
  } cases[] = {
      {"a number beyond double range", "1e400", saved},
      {"a negative one inside", R"({"x":[-1e400]})", saved},
      {"lone surrogate escapes", R"(["\ud800", "\udfff", {"\ud800x": 0}])", saved},
      {"nesting deeper than any read value", std::string(1000, '[') + std::string(1000, ']'), saved},
      {"a value of bad form", "[1,]", unreadable},
      {"a number of bad form", "01", unreadable},
  };
  for (const auto& c : cases) {
    // The good cases save the same folder again and again and keep the same answer. The default
    // folder holds no install here, so leaving it adds nothing to the previous folders.
    EXPECT_EQ(call("save_settings", R"({"junk":)" + c.junk + "," + args_end), c.answer) << c.label;
  }
}

TEST_F(Dispatcher, SaveSettingsStoresTheTrimmedValuesAndRemembersTheOldInstall) {
  // The old folder has to hold an install, or the change of folder would have nothing to remember.
  zb::testing::make_installed(app_->defaults.install_dir, {{"game.bin", "x"}});
  const auto folder = root_ / "games";
  const std::string reply =
      call("save_settings", R"({"installDir":"  )" + folder.string() + R"(\t","channel":" beta-2 "})");
  const std::string expected = R"({"api_url":")" + app_->defaults.api_url + R"(","channel":"beta-2","install_dir":")" +
                               folder.string() + R"(","previous_install_dirs":[")" +
                               app_->defaults.install_dir.string() + R"("],"previous_install_dir_count":1})";
  EXPECT_EQ(reply, expected);
  EXPECT_TRUE(fs::is_directory(folder)) << "made by the write test";
  const Settings saved = load_settings(state().settings_path, app_->defaults);
  // The copy in memory and the one on disk must agree after a save.
  EXPECT_EQ(saved, **state().settings.lock());
  EXPECT_EQ(saved.channel, "beta-2");

  // The same folder with another channel: no write test, only the channel.
  fs::remove_all(folder);
  // The slash at the end does not make it another folder.
  EXPECT_NE(call("save_settings", R"({"installDir":")" + folder.string() + R"(/","channel":"live"})").find(
                R"("channel":"live")"),
            std::string::npos);
  EXPECT_FALSE(fs::exists(folder));
}

TEST_F(Dispatcher, ASettingsFileThatCannotBeWrittenChangesNothingInMemory) {
  fs::create_directories(root_ / "config");
  // The parent was made first, since create_directory makes one level only. A folder at the file's
  // path lets the save fail at its last step, after the values have been accepted.
  fs::create_directory(state().settings_path);  // a folder where the file goes
  const std::string reply =
      call("save_settings", R"({"installDir":")" + (root_ / "games").string() + R"(","channel":"beta"})");
  EXPECT_TRUE(reply.starts_with(R"(error {"code":"invalid_settings","message":"Could not save settings: )")) << reply;
  // The settings in memory may change only once the file is written; otherwise the launcher would
  // work with values that are lost at the next start.
  EXPECT_EQ(**state().settings.lock(), app_->defaults);
}

TEST_F(Dispatcher, PickInstallDirOffersTheFolderTheGameWouldGoTo) {
  const auto picked = root_ / "games";
  fs::create_directories(picked / "other");
  app_->window->picker_answer = picked;
  // The current folder does not exist, so the picker opens at the nearest parent that does, found
  // after the blanks are trimmed. The folder picked already holds something, and the answer is a
  // Zembrithal folder inside it.
  EXPECT_EQ(call("pick_install_dir", R"({"current":"  )" + (picked / "not" / "there").string() + R"( "})"),
            "\"" + (picked / "Zembrithal").string() + "\"");
  ASSERT_EQ(app_->window->picks.size(), 1u);
  EXPECT_EQ(app_->window->picks[0].title, "Where should Zembrithal be installed?");
  EXPECT_EQ(app_->window->picks[0].start_folder, picked);

  // No answer stands for a picker that was closed without a choice; the command then gives null
  // and no error.
  app_->window->picker_answer.reset();
  EXPECT_EQ(call("pick_install_dir", R"({"current":""})"), "null");
  // An empty current folder gives no starting place, so the picker is left to choose its own.
  EXPECT_EQ(app_->window->picks[1].start_folder, std::nullopt);
}

// Adds an uninstaller to the dispatcher tests. The launcher looks for it beside the running
// program, so it goes next to this test binary, outside the temporary root, and main below makes
// sure that this folder is not shared.
class UninstallLauncher : public Dispatcher {
 protected:
  void SetUp() override {
    // The base comes first because the marker and the lock file lie in the root it makes.
    Dispatcher::SetUp();
    uninstaller_ = platform::executable_path()->parent_path() / platform::kUninstallerName;
    marker_ = root_ / "uninstaller-ran";
    held_ = root_ / "uninstaller-runs";
  }
  void TearDown() override {
    // Removing the root does not reach this file, and one left behind would spoil the case without
    // an uninstaller.
    fs::remove(uninstaller_);
    Dispatcher::TearDown();
  }
  // The uninstaller holds a lock on `held_` from before it leaves its
  // marker until it ends, so that the test can wait for its end.
  void put_uninstaller(bool runnable) {
    // The script opens the lock file as descriptor 9, locks it and then makes the marker, so a
    // test that sees the marker knows that the lock is taken. The lock goes when the shell ends
    // and its descriptor closes.
    zb::testing::write_file(uninstaller_, fmt::format("#!/bin/sh\nexec 9> '{}'\nflock 9\n: > '{}'\n",
                                                      held_.string(), marker_.string()));
    // Without an execute bit the start fails with error 13, even for root.
    fs::permissions(uninstaller_, runnable ? fs::perms::owner_all : fs::perms::owner_read | fs::perms::owner_write);
  }
  fs::path uninstaller_;
  fs::path marker_;
  fs::path held_;
};

// All the obstacles are in place at first and are taken away one by one, so each answer shows
// which check comes next: the running game, then the update, then the missing uninstaller, then
// its start.
TEST_F(UninstallLauncher, ChecksInOrderThenStartsTheUninstallerAndEnds) {
  fs::remove(uninstaller_);
  state().game_running->store(true);
  **state().patching.lock() = common::CancelFlag();
  EXPECT_EQ(call("uninstall_launcher"), R"(error {"code":"game_running","message":"Close the game first."})");
  state().game_running->store(false);
  EXPECT_EQ(call("uninstall_launcher"), R"(error {"code":"busy","message":"Wait for the update to finish."})");
  // Empties the slot itself, which is what tells the launcher that no update is under way.
  state().patching.lock().value()->reset();
  EXPECT_EQ(call("uninstall_launcher"),
            R"(error {"code":"no_uninstaller","message":"This copy of the launcher wasn't set up by its installer, so there is no uninstaller to run."})");

  put_uninstaller(false);
  EXPECT_EQ(call("uninstall_launcher"),
            R"~(error {"code":"uninstall_failed","message":"Could not start the uninstaller: Permission denied (os error 13)"})~");
  // A failed start must not end the launcher, or the user would not see the error.
  EXPECT_TRUE(app_->window->exit_codes.empty()) << "the launcher keeps running";

  put_uninstaller(true);
  EXPECT_EQ(call("uninstall_launcher"), "null");
  // One exit request, with code 0, and none from the refused calls before.
  EXPECT_EQ(app_->window->exit_codes, std::vector<int>{0});
  // The command answers without waiting for the script, so the marker can appear a little later.
  ASSERT_TRUE(zb::testing::eventually([&] { return fs::exists(marker_); }));
  // The test ends after the uninstaller.
  const common::UniqueFd held(::open(held_.c_str(), O_RDONLY | O_CLOEXEC));
  ASSERT_TRUE(held.valid());
  // Blocks until the script has ended and its lock is gone, so that the clean-up does not delete
  // the folder under a running script. This descriptor comes from an open of its own, so its lock
  // really competes with the script's.
  EXPECT_EQ(::flock(held.get(), LOCK_EX), 0);
}

}  // namespace
}  // namespace zb::app

// The uninstaller is looked for beside the running program: this program
// runs from a folder of its own, which no other test shares.
int main(int argc, char** argv) {
  // Runs before InitGoogleTest, which takes its flags out of argv, so that the rerun copy still
  // gets the full arguments. A value here is that copy's exit code, and this process just passes
  // it on; without one this is the process that runs the tests.
  if (const auto code = zb::testing::rerun_from_own_folder(argc, argv)) return *code;
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
