// play through the dispatcher: its checks in their order, the launch token
// with one refresh after a 401, the carry-over, the stand-in game started
// with its one argument in the install folder, and game-exited with the
// exit code. Against the fake account service and a real Secret Service
// (tests/support/secret_session.hpp).
#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <csignal>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <future>
#include <iterator>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "app/account/auth.hpp"
#include "app/account/service_records.hpp"
#include "app/game/carry_over.hpp"
#include "common/json_reader.hpp"
#include "common/json_writer.hpp"
#include "common/unique_fd.hpp"
#include "platform/process.hpp"
#include "tests/support/account_fixture.hpp"
#include "tests/support/app_fixture.hpp"
#include "tests/support/app_service_suite.hpp"
#include "tests/support/engine_fixture.hpp"
#include "tests/support/eventually.hpp"
#include "tests/support/paths.hpp"
#include "tests/support/program_run.hpp"
#include "tests/support/scoped_env.hpp"
#include "tests/support/secret_session.hpp"

// POSIX leaves this declaration to the program. It stands outside the namespaces because inside
// zb::app it would name a different variable.
extern char** environ;

namespace zb::app {
namespace {

namespace fs = std::filesystem;
namespace json = common::json;
using namespace std::chrono_literals;
using zb::testing::eventually;
using zb::testing::answer_text;
using zb::testing::api_calls;
using zb::testing::stored_secret;

// The fixture and as_launcher both use this name, and stored_secret looks up the remembered
// sign-in under it.
constexpr std::string_view kService = "net.zembrithal.launcher.play-test";
// The remember flag matters: the refresh test expects a stored secret after each sign-in.
constexpr std::string_view kLogin = R"({"email":"player@example.com","password":"hunter2","remember":true})";
const std::string kExe(kGameExecutable);

// One line of the stand-in game's report.
struct GameRun {
  std::string cwd;
  std::vector<std::string> args;
  std::vector<std::string> fds;
  std::vector<std::string> ignored, blocked;  // signals at the game's start
  std::vector<std::string> env;
};

std::vector<std::string> strings_of(const json::Value& v) {
  std::vector<std::string> out;
  for (const auto& item : *v.as_array()) out.push_back(*item.as_string());
  return out;
}

class Play : public zb::testing::AppServiceSuite {
 protected:
  Play() : AppServiceSuite(std::string(kService), "play") {}

  void SetUp() override {
    AppServiceSuite::SetUp();
    offer("1.0.0");
    report_ = root_ / "report.jsonl";
    game_env_.set("ZB_TEST_GAME_REPORT", report_.string());
    game_env_.set("ZB_TEST_GAME_EXIT", "0");
    // A value left over from outside would make the game wait for something that no test is going
    // to send.
    game_env_.unset("ZB_TEST_GAME_HOLD");
    start_app();
  }
  void TearDown() override {
    // A game still running would outlive the test's folder.
    EXPECT_TRUE(eventually([&] { return !state().game_running->load(); }));
    AppServiceSuite::TearDown();
    // The environment belongs to the whole process, so it is put back for the tests that follow,
    // after the app has gone.
    game_env_.restore();
  }

  static void offer(std::string_view version) { offer_release(version, "https://example.invalid/m.json"); }
  static void set_switches(const json::Value& switches) {
    zb::testing::set_service_switches(*service_, json::write_compact(switches));
  }

  // The stand-in game installed as the record's launch path, with saved data beside it.
  void install_game(const std::string& version = "1.0.0") {
    zb::testing::make_installed(install_dir(),
                                {{kExe, zb::testing::read_file(ZB_TEST_GAME)},
                                 {"Zembrithal/Saved/Config/Game.ini", "[game]"},
                                 {"data.pak", "d"}},
                                version);
    // The program is copied as plain bytes, which carry no file mode, so it has to be made
    // executable here.
    ASSERT_EQ(::chmod((install_dir() / kExe).c_str(), 0755), 0);
  }
  // A failed ASSERT leaves only this helper and the calling test goes on, so later failures in
  // that test may stem from the sign-in.
  void sign_in() { ASSERT_EQ(call("login", kLogin), R"({"id":"1","email":"player@example.com"})"); }

  // Reads under the window's mutex because the event is sent while the test is waiting. The
  // payloads keep their order of arrival.
  std::vector<std::string> exits() {
    std::vector<std::string> found;
    std::lock_guard lk(app_->window->m_);
    for (const auto& [name, payload] : app_->window->events) {
      if (name == "game-exited") found.push_back(payload);
    }
    return found;
  }
  // Waits for the n-th game-exited; the flag must be clear by the time it is seen.
  std::string wait_for_exit(std::size_t n) {
    // Counting starts at 1 and covers the whole test, so the second game of a test is waited for
    // with 2, even if its event has already come.
    EXPECT_TRUE(eventually([&] { return exits().size() >= n; })) << "no game-exited";
    auto all = exits();
    // After a timeout the empty text is returned, which keeps the index below within the list and
    // fails the caller's comparison.
    if (all.size() < n) return "";
    EXPECT_FALSE(state().game_running->load()) << "cleared before the event";
    return all[n - 1];
  }
  // Reads the whole report anew on each call, so the list grows by one with each game of the test
  // and is empty before the first.
  std::vector<GameRun> runs() {
    std::vector<GameRun> found;
    const std::string report = zb::testing::read_file(report_);
    for (std::string_view text = report; !text.empty();) {
      const auto end = text.find('\n');
      auto value = json::parse(text.substr(0, end));
      EXPECT_TRUE(value) << text;
      if (value) {
        found.push_back({*value->find("cwd")->as_string(), strings_of(*value->find("args")),
                         strings_of(*value->find("fds")), strings_of(*value->find("ignored")),
                         strings_of(*value->find("blocked")), strings_of(*value->find("env"))});
      }
      // Drops the line and its line feed. A last line without one takes the rest of the text,
      // which ends the loop.
      text.remove_prefix(end == std::string_view::npos ? text.size() : end + 1);
    }
    return found;
  }

  zb::testing::ScopedEnv game_env_;
  fs::path report_;
};

// The rows share one install and one sign-in, and n counts the games so far. Events, report lines
// and launch tokens must each come to n, which rules out a double start as well as a token used
// twice.
TEST_F(Play, TheGameGetsOneArgumentTheInstallFolderAndReportsItsExit) {
  install_game();
  sign_in();
  struct Row {
    const char* exit;
    const char* event;
  };
  const Row rows[] = {
      {"0", R"({"code":0,"update_required":false})"},
      {"75", R"({"code":75,"update_required":true})"},
      {"76", R"({"code":76,"update_required":false})"},
      // Ended by a signal: there is no exit code, as when waiting fails.
      {"kill", R"({"code":null,"update_required":false})"},
  };
  std::size_t n = 0;
  for (const Row& row : rows) {
    SCOPED_TRACE(row.exit);
    game_env_.set("ZB_TEST_GAME_EXIT", row.exit);
    ASSERT_EQ(call("play"), "null");
    EXPECT_EQ(wait_for_exit(++n), row.event);
    const auto seen = runs();
    ASSERT_EQ(seen.size(), n);
    EXPECT_EQ(seen.back().cwd, install_dir().string());
    // The program's own name is not in this list, so the token is its only entry.
    ASSERT_EQ(seen.back().args.size(), 1u);
    EXPECT_TRUE(seen.back().args[0].starts_with("-LaunchToken=launch-")) << seen.back().args[0];
    EXPECT_EQ(seen.back().fds, std::vector<std::string>{}) << "the game inherits no descriptor";
  }
  EXPECT_EQ(api_calls(*service_, "launch-tokens").size(), n) << "a token per start";
  EXPECT_EQ(exits().size(), n) << "one event per game";
}

TEST_F(Play, TheGameGetsTheEnvironmentTheLauncherWasGivenAndNoneOfItsSignalState) {
  install_game();
  // This program again, as a launcher that signs in and plays once
  // (as_launcher below); it gets this environment at its start.
  std::vector<std::string> given;
  // Read after SetUp has set the variables for the game, so they appear on both sides of the
  // comparison.
  for (char** e = environ; *e != nullptr; ++e) given.emplace_back(*e);
  // The link is resolved to this very test program. With the flag, the folder and the address its
  // argc is 4, which is what main looks for before it acts as a launcher.
  auto launcher = zb::testing::run_program(fs::read_symlink("/proc/self/exe"),
                                           {"--as-launcher", root_.string(), zb::testing::account_api_url(*service_)},
                                           std::nullopt);
  ASSERT_TRUE(launcher) << launcher.error();
  // Status 1 means that the sign-in or the play was refused, 2 that no event came in time; the
  // captured standard error names the refusal.
  ASSERT_EQ(launcher->exit_status, 0) << launcher->err;
  const auto seen = runs();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].ignored, std::vector<std::string>{}) << "SIGPIPE is the launcher's to ignore";
  EXPECT_EQ(seen[0].blocked, std::vector<std::string>{});
  // set_difference needs both ranges sorted. Taken in both directions it shows a variable that the
  // launcher added for itself, as well as one that got lost on the way.
  std::ranges::sort(given);
  std::vector<std::string> env = seen[0].env;
  std::ranges::sort(env);
  std::vector<std::string> added, lost;
  std::ranges::set_difference(env, given, std::back_inserter(added));
  std::ranges::set_difference(given, env, std::back_inserter(lost));
  EXPECT_EQ(added, std::vector<std::string>{}) << "set in the launcher after its start";
  EXPECT_EQ(lost, std::vector<std::string>{});
}

TEST_F(Play, WhileTheGameRunsPlayPatchAndUninstallRefuse) {
  install_game();
  sign_in();
  // The game is held by a named pipe and not by a delay, so the checks below cannot lose a race
  // against its end.
  const fs::path hold = root_ / "hold";
  ASSERT_EQ(::mkfifo(hold.c_str(), 0600), 0);
  {
    // The variable is set only for this start. The game already has its copy when the scope ends,
    // and the play at the end of the test runs without being held.
    const zb::testing::ScopedEnv hold_env("ZB_TEST_GAME_HOLD", hold.string());
    ASSERT_EQ(call("play"), "null");
  }
  // Opens once the game has opened its end: from here on it is surely running.
  common::UniqueFd writer(::open(hold.c_str(), O_WRONLY | O_CLOEXEC));
  ASSERT_TRUE(writer.valid());

  EXPECT_TRUE(state().game_running->load());
  EXPECT_EQ(call("play"), R"(error {"code":"game_running","message":"The game is already running."})");
  EXPECT_EQ(call("patch", R"({"verify":false})"),
            R"(error {"code":"game_running","message":"Close the game before updating it."})");
  EXPECT_EQ(call("uninstall_game"), R"(error {"code":"game_running","message":"Close the game before uninstalling it."})");
  EXPECT_TRUE(call("overview").find(R"("game_running":true)") != std::string::npos);
  // The refused uninstall must not have removed anything before it noticed the running game.
  EXPECT_TRUE(fs::exists(install_dir() / kExe));

  // Closing the write end lets the held game come to its end, with the exit code 0 from SetUp.
  writer.reset();
  EXPECT_EQ(wait_for_exit(1), R"({"code":0,"update_required":false})");
  EXPECT_EQ(call("play"), "null") << "accepted again once the game has ended";
  EXPECT_EQ(wait_for_exit(2), R"({"code":0,"update_required":false})");
}

// Holds the next play once its own checks have passed, before it asks for
// the session lock, until let go (at the latest when it goes away).
class PlayHold {
 public:
  // The hook holds its own reference to the shared state and not to this object, so a play still
  // inside it after PlayHold has gone touches nothing that was destroyed.
  explicit PlayHold(AppState& state) : state_(state) {
    auto shared = shared_;
    state_.play_checked = [shared] {
      // fetch_add returns the count before the addition: 0 for the first play, which is held, and
      // 1 or more for later ones, which pass. Holding those too would block the test's own call,
      // and a second set_value would throw.
      if (shared->arrivals.fetch_add(1) > 0) return;
      shared->reached.set_value();
      shared->released.wait();
    };
  }
  ~PlayHold() {
    // A play that still waits is released first; if a test ends early it would otherwise wait for
    // good.
    let_go();
    state_.play_checked = nullptr;
  }
  PlayHold(const PlayHold&) = delete;
  PlayHold& operator=(const PlayHold&) = delete;

  bool reached() {
    return eventually([&] { return reached_.wait_for(std::chrono::seconds(0)) == std::future_status::ready; });
  }
  void let_go() {
    // A promise takes its value only once and throws the second time, yet the destructor calls
    // this again after a test has done so.
    std::call_once(let_go_, [&] { shared_->go.set_value(); });
  }

 private:
  struct Shared {
    // The two promises run in opposite directions: the play fulfils reached, the test fulfils go.
    std::promise<void> reached, go;
    // Made from go, so it has to be declared after it; members are initialised in the order of
    // their declaration.
    std::shared_future<void> released = go.get_future().share();
    std::atomic<int> arrivals{0};
  };
  AppState& state_;
  std::shared_ptr<Shared> shared_ = std::make_shared<Shared>();
  // Taken from shared_, which must therefore stay above it. A promise gives out its future only
  // once, so it is kept here for repeated polling.
  std::future<void> reached_ = shared_->reached.get_future();
  std::once_flag let_go_;
};

// Covers the gap between the checks of a play and the moment its game runs. The running flag has
// to be claimed before that gap, or two plays could both pass, or an uninstall could remove the
// program that is about to start.
TEST_F(Play, WhileAPlayStartsTheGameNoOtherPlayNorAnUninstallOrUpdateGetsIn) {
  install_game();
  sign_in();
  struct Row {
    const char* command;
    const char* args;
    const char* answer;
  };
  const Row rows[] = {
      {"play", "{}", R"(error {"code":"game_running","message":"The game is already running."})"},
      {"uninstall_game", "{}", R"(error {"code":"game_running","message":"Close the game before uninstalling it."})"},
      {"patch", R"({"verify":false})", R"(error {"code":"game_running","message":"Close the game before updating it."})"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.command);
    // Every game of an earlier row has ended.
    ASSERT_TRUE(eventually([&] { return exits().size() == runs().size() && !state().game_running->load(); }));
    // Games of earlier rows stay in the report, so each row counts from here.
    const std::size_t before = runs().size();
    // Had the uninstall of an earlier row got in after all, the next row would still find a game
    // and be judged on its own.
    if (!fs::exists(install_dir() / kExe)) install_game();
    PlayHold hold(state());
    auto first = app_->start("play");
    ASSERT_TRUE(hold.reached());
    // No game process exists yet, but the answer is already the one for a running game.
    EXPECT_EQ(call(row.command, row.args), row.answer) << "while the first play starts the game";
    EXPECT_TRUE(fs::exists(install_dir() / kExe)) << "nothing was removed under the starting game";

    hold.let_go();
    ASSERT_TRUE(eventually([&] { return first.wait_for(0s) == std::future_status::ready; }));
    EXPECT_EQ(answer_text(first.get()), "null");
    wait_for_exit(before + 1);
    EXPECT_EQ(runs().size(), before + 1) << "one game per starting play";
  }
}

// Rows with two troubles at once show the order: signed out with an old install gives
// update_required, so the player is told to update before being asked to log in.
TEST_F(Play, TheReleaseAndInstallChecksComeBeforeTheSignIn) {
  struct Row {
    const char* name;
    std::optional<std::string> installed;
    const char* release;
    bool signed_in;
    std::string answer;
  };
  // In the row with the trailing blank the message has two blanks before "first": one belongs to
  // the release's version, the other to the sentence.
  const Row rows[] = {
      {"no install record", std::nullopt, "1.0.0", true,
       R"(error {"code":"update_required","message":"Update the game to 1.0.0 first."})"},
      {"older install", "0.9.0", "1.0.0", true,
       R"(error {"code":"update_required","message":"Update the game to 1.0.0 first."})"},
      {"versions differ by a trailing blank", "1.0.0", "1.0.0 ", true,
       R"(error {"code":"update_required","message":"Update the game to 1.0.0  first."})"},
      {"no release for the channel", "1.0.0", nullptr, true, R"(error {"code":"not_found","message":"Not found."})"},
      {"signed out", "1.0.0", "1.0.0", false, R"(error {"code":"unauthenticated","message":"Please log in."})"},
      {"signed out and out of date", "0.9.0", "1.0.0", false,
       R"(error {"code":"update_required","message":"Update the game to 1.0.0 first."})"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    fs::remove_all(install_dir());
    if (row.installed) install_game(*row.installed);
    // A null release stands for an empty list, so the service answers the release request with not
    // found.
    if (row.release) {
      offer(row.release);
    } else {
      set_switches(json::Value::object({{"releases", json::Value::object()}}));
    }
    // The app keeps running from row to row, so the sign-in of the row before must be dropped for
    // the signed-out rows to mean anything.
    state().session.lock()->auth.reset();
    if (row.signed_in) sign_in();
    service_->clear_requests();
    EXPECT_EQ(call("play"), row.answer);
    // No launch token may be asked for unless all checks have passed.
    EXPECT_TRUE(api_calls(*service_, "launch-tokens").empty());
    EXPECT_TRUE(state().session.try_lock().has_value()) << "the session lock is free again";
    EXPECT_FALSE(state().game_running->load());
  }
  EXPECT_TRUE(runs().empty()) << "no game was started";
}

TEST_F(Play, OneRefreshAfterA401) {
  install_game();
  // Says what becomes of the sign-in in memory: both tokens replaced, both untouched, or no
  // sign-in left. The stored one has its own column, because a signed-out end may keep it or drop
  // it.
  enum class After { refreshed, same, signed_out };
  struct Row {
    const char* name;
    bool stale_access;                          // the service no longer knows the access token
    std::optional<const char*> refresh_token;   // none: the sign-in has none; "": the real one
    json::Value switches;                       // beyond the release
    zb::testing::Faults faults;
    const char* answer_start;
    After after;
    bool remembered_kept;
    std::size_t token_calls, refresh_calls;
  };
  const json::Value refuse_401 = json::Value::object(
      {{"launch-tokens", json::Value::object({{"status", 401}, {"code", "unauthenticated"}, {"message", "Please log in."}})}});
  const json::Value refuse_500 = json::Value::object(
      {{"launch-tokens", json::Value::object({{"status", 500}, {"code", "server_error"}, {"message", "Oops."}})}});
  // One refresh at most: when the second token request gets a 401 again, the counts stay at 2 and
  // 1. After a failed refresh the sign-in in memory goes in each case, but the stored one is
  // dropped only when the service refuses the refresh token itself. A lost connection, 503, 429 or
  // 408 says nothing about that token, so it is kept.
  const Row rows[] = {
      {"401, refresh, token", true, "", json::Value::object(), {}, "null", After::refreshed, true, 2, 1},
      {"401, refresh, 401 again", true, "", json::Value::object({{"refuse", refuse_401}}), {},
       R"(error {"code":"unauthenticated","message":"Please log in."})", After::refreshed, true, 2, 1},
      {"401 and the service refuses the refresh", true, "refresh-bogus", json::Value::object(), {},
       R"(error {"code":"invalid_refresh_token","message":"Your session has expired. Please log in."})",
       After::signed_out, false, 1, 1},
      {"401 and the refresh never reaches the service", true, "", json::Value::object(),
       {.paths = {"/api/v1/auth/refresh"}, .close_without_answer = true}, R"(error {"code":"network",)",
       After::signed_out, true, 1, 1},
      {"401 and the refresh meets a server error", true, "",
       json::Value::object({{"refuse", json::Value::object({{"auth/refresh", json::Value::object({{"status", 503},
           {"code", "unavailable"}, {"message", "Try later."}})}})}}), {},
       R"(error {"code":"unavailable","message":"Try later."})", After::signed_out, true, 1, 1},
      // Come back later: the remembered sign-in is still good for the next start.
      {"401 and the refresh is rate limited", true, "",
       json::Value::object({{"refuse", json::Value::object({{"auth/refresh", json::Value::object({{"status", 429},
           {"code", "rate_limited"}, {"message", "Slow down."}})}})}}), {},
       R"(error {"code":"rate_limited","message":"Slow down."})", After::signed_out, true, 1, 1},
      {"401 and the refresh meets a request timeout", true, "",
       json::Value::object({{"refuse", json::Value::object({{"auth/refresh", json::Value::object({{"status", 408}})}})}}),
       {}, R"(error {"code":"http_error","message":"The account service answered HTTP 408 Request Timeout."})",
       After::signed_out, true, 1, 1},
      {"401 without a refresh token", true, std::nullopt, json::Value::object(), {},
       R"(error {"code":"unauthenticated","message":"Please log in."})", After::signed_out, true, 1, 0},
      {"500: no refresh", false, "", json::Value::object({{"refuse", refuse_500}}), {},
       R"(error {"code":"server_error","message":"Oops."})", After::same, true, 1, 0},
  };
  // The report keeps the games of earlier rows, so this counts only the plays that were answered
  // with null.
  std::size_t started = 0;
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // Rows change the service's switches and tokens, so each one starts from a reset service and a
    // new sign-in.
    zb::testing::reset_account_service(*service_);
    offer("1.0.0");
    sign_in();
    const std::string remembered = stored_secret(kService).value_or("");
    ASSERT_FALSE(remembered.empty());
    {
      // The guard lives only in this block. Play asks for the session lock too and could not get
      // it if the guard were still held.
      auto session = state().session.lock();
      // The service never gave out this token, so the first launch-token request gets a 401 while
      // the refresh token remains the real one.
      if (row.stale_access) session->auth->access_token = "access-stale";
      if (!row.refresh_token) {
        session->auth->refresh_token.reset();
      } else if (**row.refresh_token != '\0') {
        session->auth->refresh_token = *row.refresh_token;
      }
    }
    // Copied after the tokens were altered, so the comparisons below are with what play really
    // found.
    const Auth before = *auth();
    // The release is listed along with the refusals, so play gets past its release check and
    // reaches the token request.
    json::Value switches = json::Value::object(
        {{"releases", json::Value::object({{"live", json::Value::object({{"channel", "live"},
                                                                         {"version", "1.0.0"},
                                                                         {"manifest_url", "https://example.invalid/m"},
                                                                         {"published_at", "2024"}})}})}});
    if (const auto* refuse = row.switches.find("refuse")) switches.set("refuse", *refuse);
    set_switches(switches);
    service_->set_faults(row.faults);
    // Cleared after the sign-in, so only the requests of this play are counted.
    service_->clear_requests();

    const std::string answer = call("play");
    // Only the start is compared, because the text of a network error is not fixed by the row.
    EXPECT_TRUE(answer.starts_with(row.answer_start)) << answer;
    EXPECT_EQ(api_calls(*service_, "launch-tokens").size(), row.token_calls);
    EXPECT_EQ(api_calls(*service_, "auth/refresh").size(), row.refresh_calls);
    const auto now = auth();
    switch (row.after) {
      case After::refreshed:
        ASSERT_TRUE(now);
        EXPECT_NE(now->access_token, before.access_token);
        EXPECT_NE(now->refresh_token, before.refresh_token);
        // A refresh replaces the refresh token, so the stored copy must follow it; with the old
        // one the next start could not sign in.
        EXPECT_EQ(stored_secret(kService),
                  serialize_remembered({now->account.email, now->refresh_token.value_or("")}))
            << "the refreshed sign-in is remembered";
        break;
      case After::same:
        ASSERT_TRUE(now);
        EXPECT_EQ(now->access_token, before.access_token);
        EXPECT_EQ(now->refresh_token, before.refresh_token);
        EXPECT_EQ(stored_secret(kService), remembered);
        break;
      case After::signed_out:
        EXPECT_FALSE(now);
        EXPECT_EQ(stored_secret(kService).has_value(), row.remembered_kept);
        if (row.remembered_kept) {
          EXPECT_EQ(stored_secret(kService), remembered);
        }
        break;
    }
    if (answer == "null") wait_for_exit(++started);
    EXPECT_EQ(runs().size(), started);
  }
  service_->clear_faults();
}

// Only the program is removed and the install record stays, so the version check passes and the
// failure comes from the start itself. The flag must be cleared again, and no exit is announced
// for a game that never ran.
TEST_F(Play, AProgramThatCannotStartIsLaunchFailed) {
  install_game();
  sign_in();
  fs::remove(install_dir() / kExe);
  EXPECT_EQ(call("play"), R"(error {"code":"launch_failed","message":"Could not start )" + kExe +
                              R"x(: No such file or directory (os error 2)"})x");
  EXPECT_FALSE(state().game_running->load());
  EXPECT_TRUE(exits().empty());
}

// The token is the game's one argument, whole: a line feed travels in it,
// and a NUL, which no argument can hold, starts nothing.
TEST_F(Play, TheTokenIsPassedWholeOrTheGameIsNotStarted) {
  install_game();
  sign_in();
  const json::Value release = json::Value::object({{"channel", "live"},
                                                   {"version", "1.0.0"},
                                                   {"manifest_url", "https://example.invalid/m.json"},
                                                   {"published_at", "2024-05-01T10:00:00Z"}});
  struct Row {
    std::string token;
    std::string answer;
  };
  // The second token needs its length spelled out: 2 letters, the line feed, 2 letters, the NUL
  // and 2 letters make 8. Without it the text would end at the NUL and the row would test the
  // wrong thing.
  const Row rows[] = {
      {"ab\ncd", "null"},
      {std::string("ab\ncd\0ef", 8), R"(error {"code":"launch_failed","message":"Could not start )" + kExe +
                                          R"x(: Invalid argument (os error 22)"})x"},
  };
  std::size_t started = 0;
  for (const Row& row : rows) {
    SCOPED_TRACE(row.answer);
    set_switches(json::Value::object(
        {{"releases", json::Value::object({{"live", release}})}, {"launch_token", row.token}}));
    ASSERT_EQ(call("play"), row.answer);
    if (row.answer != "null") {
      EXPECT_FALSE(state().game_running->load());
      continue;
    }
    wait_for_exit(++started);
    ASSERT_EQ(runs().size(), started);
    // Compares the complete argument, so a token cut or split at the line feed would fail.
    EXPECT_EQ(runs().back().args, std::vector<std::string>{"-LaunchToken=" + row.token});
  }
  EXPECT_EQ(runs().size(), started) << "the game was started with a cut token";
}

TEST_F(Play, SavedSettingsAreCarriedOverAndAFailedCarryOverStillStartsTheGame) {
  install_game();
  sign_in();
  ASSERT_EQ(call("play"), "null");
  wait_for_exit(1);
  // The file came from Zembrithal/Saved/Config in the install folder; what lies below Saved
  // arrives below the game data folder.
  EXPECT_EQ(zb::testing::read_file(state().game_data_dir / "Config" / "Game.ini"), "[game]");

  // The game data folder is a file: nothing can be carried, the game starts all the same.
  fs::remove_all(state().game_data_dir);
  // A plain file stands where the folder is needed, so creating the folder fails whatever rights
  // the test runs with.
  zb::testing::write_file(state().game_data_dir, "in the way");
  ::testing::internal::CaptureStderr();
  const std::string answer = call("play");
  const std::string printed = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(answer, "null");
  EXPECT_TRUE(printed.starts_with("could not carry the game's saved settings over: creating ")) << printed;
  EXPECT_TRUE(printed.ends_with("\n")) << printed;
  wait_for_exit(2);
  EXPECT_EQ(runs().size(), 2u);
}

// The carry-over's failure line is only written: a standard error that
// cannot take it (full, or a pipe nobody reads) changes nothing for Play.
TEST_F(Play, AFailureLineThatCannotBeWrittenStillStartsTheGame) {
  // The same blocked data folder as above makes each play try to write the line, this time to a
  // target that refuses it.
  install_game();
  sign_in();
  fs::remove_all(state().game_data_dir);
  zb::testing::write_file(state().game_data_dir, "in the way");
  struct Case {
    const char* label;
    std::function<int()> open;
  } cases[] = {
      {"full", [] { return ::open("/dev/full", O_WRONLY | O_CLOEXEC); }},
      {"a pipe nobody reads",
       [] {
         // Once the read end is closed, a write to the other end fails with EPIPE and raises
         // SIGPIPE, whose default action would end the whole process. /dev/full fails each write
         // with ENOSPC and sends no signal.
         int ends[2];
         if (::pipe2(ends, O_CLOEXEC) != 0) return -1;
         ::close(ends[0]);
         return ends[1];
       }},
  };
  std::size_t played = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    const int target = c.open();
    ASSERT_GE(target, 0);
    // Keeps the real standard error on a number of 3 or above, and marks it close-on-exec so that
    // the game does not inherit it.
    const int saved = ::fcntl(STDERR_FILENO, F_DUPFD_CLOEXEC, 3);
    ASSERT_GE(saved, 0);
    ::dup2(target, STDERR_FILENO);
    // Standard error is swapped only around this call and put back before the checks, so nothing
    // else the test writes goes to the broken target.
    const std::string answer = call("play");
    ::dup2(saved, STDERR_FILENO);
    ::close(saved);
    ::close(target);
    EXPECT_EQ(answer, "null");
    wait_for_exit(++played);
  }
  EXPECT_EQ(runs().size(), played);
}

}  // namespace
}  // namespace zb::app

namespace {

// A launcher in miniature for the environment test: it keeps its
// environment at entry, then changes its own state as the launcher's
// libraries do (GLib ignores SIGPIPE, the web view shell sets a variable for
// its web process, a signal is blocked before any thread starts, so every
// thread has it blocked), signs in and plays once.
int as_launcher(const std::filesystem::path& root, std::string_view api_url) {
  // Must come before the setenv below: the game is to get the environment as it is now, without
  // the variable set for the web process.
  zb::platform::keep_entry_environment();
  // An ignored signal stays ignored across exec, unlike one with a handler, so the game would
  // start with it ignored unless play resets it.
  std::signal(SIGPIPE, SIG_IGN);
  // The signal mask is inherited across exec as well, and new threads take it from their creator.
  // It is therefore set before TestApp exists, so whichever thread starts the game has it blocked.
  sigset_t blocked;
  sigemptyset(&blocked);
  sigaddset(&blocked, SIGUSR1);
  ::pthread_sigmask(SIG_BLOCK, &blocked, nullptr);
  ::setenv("WEBKIT_DISABLE_DMABUF_RENDERER", "1", 1);

  // Works in the folder of the calling test and against its service, so the install, the release
  // and the report file are already in place.
  zb::testing::TestApp app(root, api_url, std::string(zb::app::kService));
  const auto answer = [&](std::string_view name, std::string_view args) {
    auto a = app.call(name, args);
    // An empty result means that the dispatcher knows no such command; the text for it matches
    // neither expected answer, so the run ends with status 1.
    return a ? zb::testing::answer_text(*a) : "<not a command>";
  };
  if (const auto login = answer("login", zb::app::kLogin); !login.starts_with("{")) {
    fmt::print(stderr, "login: {}\n", login);
    return 1;
  }
  if (const auto play = answer("play", "{}"); play != "null") {
    fmt::print(stderr, "play: {}\n", play);
    return 1;
  }
  // Waits for the event of the game's end before leaving, so the report is there when the calling
  // test reads it.
  const bool ended = zb::testing::eventually([&] {
    std::lock_guard lk(app.window->m_);
    return !app.window->events.empty();
  });
  return ended ? 0 : 2;
}

}  // namespace

int main(int argc, char** argv) {
  // Looked at before the session check, because this process is started by a test that already
  // runs in such a session. Requiring four arguments leaves ordinary test runs alone.
  if (argc == 4 && std::string_view(argv[1]) == "--as-launcher") return as_launcher(argv[2], argv[3]);
  // Outside a session the program runs itself again inside one and passes that result on. This
  // happens before InitGoogleTest, which takes its own flags out of argv, so the second run still
  // gets them.
  if (!zb::testing::in_secret_session()) return zb::testing::rerun_in_secret_session(argc, argv);
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
