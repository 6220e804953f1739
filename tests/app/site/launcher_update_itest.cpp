// check_launcher_update and install_launcher_update against the update host
// of testing/, with packages signed by the real minisign tool; the install
// that succeeds runs in a program of its own that plays the running launcher.
#include "app/site/launcher_update.hpp"

#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <gtest/gtest.h>

#include "app/core/startup.hpp"
#include "common/minisign.hpp"
#include "tests/support/update_release.hpp"
#include "tests/support/app_fixture.hpp"
#include "tests/support/paths.hpp"

namespace zb::app {
namespace {

namespace fs = std::filesystem;
using testing::answer_text;

// Runs the launcher's update check and install against a local update host and compares each reply
// as text. One host and one application serve the whole suite, while every test gets a fresh
// launcher file in bin(). A test publishes a release with offer(), then calls check() or
// install(), and expect_untouched() proves that a refused or failed install left no trace. The
// install that succeeds runs in a child process on a copy of the runner, because it replaces the
// executable it runs from and ends the application.
constexpr std::string_view kOldLauncher = "the running launcher\n";
// Writes its arguments beside itself, so a test sees that it was started and how.
constexpr std::string_view kNewLauncher = "#!/bin/sh\nprintf '%s\\n' \"$@\" > \"$0.started\"\n";

// The message goes into the JSON text unescaped, so it must hold no quote or backslash; the
// backticks in the expected texts are harmless.
std::string updater_error(std::string_view message) {
  return fmt::format(R"(error {{"code":"updater","message":"{}"}})", message);
}

class UpdateCommands : public testing::UpdateHostSuite {
 protected:
  static void SetUpTestSuite() {
    start_host("update-commands", kNewLauncher);
    // A fatal assertion in a helper returns from that helper alone, so without this check the
    // application would be built even though the host did not come up.
    if (HasFatalFailure()) return;
    app_.emplace(root_ / "app");
  }
  static void TearDownTestSuite() {
    // The application works in a directory below root_, so it is destroyed before the base suite
    // tears down.
    app_.reset();
    UpdateHostSuite::TearDownTestSuite();
  }
  void SetUp() override {
    UpdateHostSuite::SetUp();
    // A stand-in for the running launcher's file: a failed install must leave it as it is.
    fs::remove_all(bin());
    // The directory starts empty for each test, so a file left by an earlier one cannot upset the
    // exact name set in expect_untouched().
    fs::create_directories(bin());
    testing::write_file(exe(), kOldLauncher);
  }
  void TearDown() override {
    // The application outlives the single test. A patch flag or a running game left set here would
    // change the replies the next test gets.
    auto slot = (**app_).state->patching.lock();
    if (slot) **slot = std::nullopt;
    (**app_).state->game_running->store(false);
  }

  static fs::path bin() { return root_ / "bin"; }
  static fs::path exe() { return bin() / "zembrithal-launcher"; }

  static platform::SelfUpdateConfig config(std::string running = "0.5.5") {
    platform::SelfUpdateConfig c = host_config(std::move(running), user_agent());
    c.executable = exe();
    return c;
  }
  static void offer(std::string_view version, const std::optional<std::string>& notes = std::nullopt,
                    const testing::PublishedPackage& package = good_) {
    offer_package(version, notes, package);
  }
  static std::string check(const platform::SelfUpdateConfig& c = config()) {
    return answer_text(check_launcher_update(**app_, c));
  }
  static std::string install(const platform::SelfUpdateConfig& c = config()) {
    return answer_text(install_launcher_update(**app_, c));
  }
  // Nothing installed, nothing started, and the application asked for nothing.
  static void expect_untouched() {
    EXPECT_EQ(testing::read_file(exe()), kOldLauncher);
    // Comparing the complete set of names also catches a temporary or backup file left beside the
    // launcher, which the content check alone would miss.
    EXPECT_EQ(testing::names_in(bin()), (std::set<std::string>{"zembrithal-launcher"}));
    EXPECT_TRUE(app_->window->exit_codes.empty());
  }

  static inline std::optional<testing::TestApp> app_;
};

TEST_F(UpdateCommands, CheckRepliesTheNewerReleaseOrNull) {
  struct Case {
    const char* announced;
    const char* running;
    std::optional<std::string> notes;
    std::string want;
  };
  // Versions compare number by number: 0.5.10 is newer than 0.5.9, although as text "0.5.10" sorts
  // first. An equal version replies null even when it carries notes, and missing notes become a
  // JSON null.
  const std::vector<Case> cases = {
      {"0.5.5", "0.5.5", "Same again", "null"},
      {"0.5.4", "0.5.5", std::nullopt, "null"},
      {"0.6.0", "0.5.5", std::nullopt, R"({"version":"0.6.0","notes":null})"},
      {"0.5.10", "0.5.9", "Faster \"start\"", R"({"version":"0.5.10","notes":"Faster \"start\""})"},
  };
  for (const auto& c : cases) {
    offer(c.announced, c.notes);
    EXPECT_EQ(check(config(c.running)), c.want) << c.announced << " to " << c.running;
  }
  expect_untouched();
}

TEST_F(UpdateCommands, FailuresOfEitherCommandAreUpdaterErrors) {
  struct Case {
    const char* name;
    std::function<void()> arrange;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"no description", [] { fs::remove(testing::release_dir(*server_) / "latest.json"); },
       updater_error("Could not fetch a valid release JSON from the remote")},
      {"another platform only",
       [] {
         // The version is newer than the running 0.5.5, so the expected error can only come from
         // looking up the platform, and both commands must report it.
         testing::write_description(
             *server_, R"({"version":"0.6.0","platforms":{"windows-x86_64":{"url":"https://u/w","signature":"s"}}})");
       },
       updater_error("the platform `linux-x86_64` was not found in the response `platforms` object")},
  };
  for (const auto& c : cases) {
    c.arrange();
    EXPECT_EQ(check(), c.want) << c.name;
    EXPECT_EQ(install(), c.want) << c.name;
    // Publishes a complete description again, so the next case does not inherit the damage of this
    // one.
    offer("0.6.0");
  }

  auto unreachable = config();
  // Nothing listens on the port, so the connection fails before any HTTP response exists; that is
  // why the error carries no status below.
  unreachable.endpoint = fmt::format("https://127.0.0.1:{}/launcher/latest.json", testing::closed_port());
  for (const auto& got : {check_launcher_update(**app_, unreachable), install_launcher_update(**app_, unreachable)}) {
    const auto* error = std::get_if<ApiError>(&got);
    ASSERT_NE(error, nullptr) << answer_text(got);
    EXPECT_EQ(error->code, "updater");
    EXPECT_EQ(error->status, std::nullopt);
    EXPECT_TRUE(error->message.starts_with(fmt::format("error sending request for url ({}): ", unreachable.endpoint)))
        << error->message;
  }
  expect_untouched();
}

TEST_F(UpdateCommands, InstallInstallsNothingUnlessThePackageVerifies) {
  struct Case {
    const char* name;
    std::function<void()> publish;
    std::string want;
  };
  // The cases stop the install at different points: no newer version, a failed download, and a
  // signature whose key id is not that of the configured key. A release that is not newer is a
  // plain null, not an error.
  const std::vector<Case> cases = {
      {"nothing newer", [] { offer("0.5.5"); }, "null"},
      {"an older release", [] { offer("0.5.4"); }, "null"},
      {"a missing package",
       [] {
         // The description is valid and carries the good package's signature; only its URL leads
         // nowhere. The 404 therefore belongs to the package download and not to the description.
         testing::write_description(*server_, testing::description_json("0.6.0", std::nullopt,
                                                                       server_->url("/launcher/packages/gone"),
                                                                       good_.signature_file));
       },
       updater_error("`Download request failed with status: 404 Not Found`")},
      {"signed with another key", [] { offer("0.6.0", std::nullopt, foreign_); },
       updater_error(common::error_text(common::MinisignError::KeyIdMismatch))},
  };
  for (const auto& c : cases) {
    c.publish();
    EXPECT_EQ(install(), c.want) << c.name;
    // Checked inside the loop, so a leftover is reported for the case that made it.
    expect_untouched();
  }
}

TEST_F(UpdateCommands, InstallWaitsForNoGamePatchButRefusesWhileOneRuns) {
  // The announced version equals the running one, so an install that is let through answers null
  // and changes nothing. Refusal and permission can be told apart without replacing a file.
  offer("0.5.5");
  {
    // The block gives up the lock before the command is called, since the command has to look at
    // the same slot.
    auto slot = (**app_).state->patching.lock();
    ASSERT_TRUE(slot);
    **slot = common::CancelFlag();
  }
  // Refused at once, before the endpoint is asked; the check is not affected.
  const auto refused = app_->call("install_launcher_update");
  ASSERT_TRUE(refused);
  EXPECT_EQ(answer_text(*refused), R"(error {"code":"busy","message":"Wait for the update to finish."})");
  EXPECT_TRUE(server_->requests().empty());
  EXPECT_EQ(check(), "null");
  EXPECT_EQ(server_->requests().size(), 1u);

  // A running game does not stop it.
  {
    auto slot = (**app_).state->patching.lock();
    ASSERT_TRUE(slot);
    **slot = std::nullopt;
  }
  (**app_).state->game_running->store(true);
  // Clears the log so the count below covers this install alone: one request for the description,
  // and none for a package.
  server_->clear_requests();
  EXPECT_EQ(install(), "null");
  EXPECT_EQ(server_->requests().size(), 1u);
  expect_untouched();
}

TEST_F(UpdateCommands, AVerifiedPackageReplacesTheLauncherWhichThenStarts) {
  // The runner plays the launcher: it is the running executable that the command replaces.
  const fs::path runner_bin = root_ / "runner";
  fs::create_directories(runner_bin);
  const fs::path runner = runner_bin / "zembrithal-launcher";
  // Works on a copy, because the install overwrites the file it is started from and the built
  // runner must survive.
  fs::copy_file(ZB_UPDATE_RUNNER, runner);
  offer("0.6.0", "Faster start");
  // These arguments are used twice: the runner is started with them, and the new launcher must be
  // started with the same ones, which its script writes one per line to the .started file.
  const std::vector<std::string> args{(root_ / "runner-app").string(), testing::description_url(*server_),
                                      key_.pubkey, "0.5.5"};
  const auto ran = testing::run_program(runner, args, std::chrono::seconds(60));
  ASSERT_TRUE(ran) << ran.error();
  // Exit code 0 is what the command asked the application to end with.
  EXPECT_EQ(ran->exit_status, 0) << ran->out << ran->err;
  // A plain comparison in EXPECT_TRUE keeps a failure from printing the whole runner binary.
  EXPECT_TRUE(testing::read_file(runner) == kNewLauncher) << "the executable was not replaced";
  EXPECT_EQ(testing::read_file(runner_bin / "zembrithal-launcher.started"),
            fmt::format("{}\n", fmt::join(args, "\n")));
  EXPECT_EQ(testing::names_in(runner_bin),
            (std::set<std::string>{"zembrithal-launcher", "zembrithal-launcher.started"}));
  const auto seen = server_->requests();
  // The first request fetches the description and the second the package, so the checks below look
  // at index 1.
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[1].path, "/launcher/packages/launcher-0.6.0");
  EXPECT_EQ(seen[1].header("Accept"), "application/octet-stream");
}

}  // namespace
}  // namespace zb::app
