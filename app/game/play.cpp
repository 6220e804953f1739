// play: the checks in their order, the launch token (one refresh after a
// 401), the saved-settings carry-over, the start and the exit watch.
#include "app/game/play.hpp"

#include <cstdio>
#include <system_error>
#include <thread>

#include <fmt/format.h>

#include "app/account/auth.hpp"
#include "app/account/remembered.hpp"
#include "app/game/carry_over.hpp"
#include "app/shared/update_slot.hpp"
#include "common/error_line.hpp"
#include "common/json_writer.hpp"
#include "common/result.hpp"
#include "zb-patch/install_records.hpp"

namespace zb::app {

namespace {

constexpr std::string_view kAlreadyRunning = "The game is already running.";
constexpr std::string_view kBusy = "Wait for the update to finish.";
constexpr std::string_view kUpdateFirst = "Update the game to {} first.";
constexpr std::string_view kIncomplete = "The installation is incomplete; run Verify.";
constexpr std::string_view kCouldNotStart = "Could not start {}: {}";
constexpr std::string_view kCarryOverFailed = "could not carry the game's saved settings over: {}";
constexpr std::string_view kTokenArgument = "-LaunchToken=";
constexpr int kUpdateRequiredExit = 75;
constexpr std::uint16_t kUnauthorized = 401;

struct Launch {
  std::string launch_path;
  std::string token;
};

// A launch token for the session, refreshing it once after a 401.
// REQUIRES: the session lock held; session.auth set.
zb::Result<std::string, ApiError> launch_token(Session& session) {
  auto first = create_launch_token(session.api, session.auth->access_token);
  if (first) return std::move(first->token);
  if (first.error().status != kUnauthorized) return std::unexpected(std::move(first.error()));
  if (!session.auth->refresh_token) {
    session.auth.reset();
    return std::unexpected(std::move(first.error()));
  }
  const std::string refresh_token = *session.auth->refresh_token;
  const bool remember = session.auth->remember;
  auto refreshed = refresh_session(session.api, refresh_token, session.device_name);
  if (!refreshed) {
    session.auth.reset();
    // Only a lasting refusal by the service spends the remembered sign-in;
    // after a network failure or a server error the next start can still
    // restore it.
    if (refresh_refused_for_good(refreshed.error())) forget_remembered(session.credential_service);
    return std::unexpected(std::move(refreshed.error()));
  }
  adopt_session(session, *refreshed, remember);
  if (!session.auth) return std::unexpected(unauthenticated_error());
  auto second = create_launch_token(session.api, session.auth->access_token);
  if (!second) return std::unexpected(std::move(second.error()));
  return std::move(second->token);
}

// The release and install checks, then the launch token: everything that
// needs the session, under one hold of its lock, so that a sign-out or a
// refresh cannot come between them. The lock is released before any file
// work or the start of the game.
zb::Result<Launch, ApiError> checks_under_session(AppState& state, const Settings& settings) {
  auto session = state.session.lock();
  auto release = latest_release(session->api, settings.channel);
  if (!release) return std::unexpected(std::move(release.error()));
  const auto installed = patch::installed_version(settings.install_dir);
  if (!installed || *installed != release->version) {
    return std::unexpected(new_api_error("update_required", fmt::format(fmt::runtime(kUpdateFirst), release->version)));
  }
  auto launch_path = patch::installed_launch_target(settings.install_dir);
  if (!launch_path) return std::unexpected(new_api_error("update_required", std::string(kIncomplete)));
  if (!session->auth) return std::unexpected(unauthenticated_error());
  auto token = launch_token(*session);
  if (!token) return std::unexpected(std::move(token.error()));
  return Launch{std::move(*launch_path), std::move(*token)};
}

}  // namespace

zb::Result<platform::ChildProcess, std::string> launch_game(const std::filesystem::path& install_dir,
                                                            std::string_view launch_path, std::string_view token) {
  std::string argument(kTokenArgument);
  argument += token;
  return platform::spawn_child(install_dir / std::filesystem::path(std::string(launch_path)), {std::move(argument)},
                               install_dir);
}

std::string game_exit_json(std::optional<int> code) {
  common::json::Writer out;
  out.begin_object();
  out.key("code");
  code ? out.number(*code) : out.null();
  out.key("update_required").boolean(code == kUpdateRequiredExit);
  out.end_object();
  return std::move(out).take();
}

void game_watcher(WatcherContext context) {
  const std::optional<int> code = context.process.wait();
  // Cleared first: a command the page sends on the event finds it cleared.
  context.game_running->store(false, std::memory_order_relaxed);
  try {
    context.handle->emit("game-exited", game_exit_json(code));
  } catch (...) {
    // An event the page cannot get changes nothing.
  }
}

Answer play(App& app) {
  AppState& state = *app.state;
  // The checks and the game-running flag in one step: from here until the
  // answer a second play, a patch or an uninstall is refused as if the game
  // ran. Every error answer clears the flag again.
  auto start = GameStart::claim(state);
  if (!start) return start.error().answer(kAlreadyRunning, kBusy);
  auto settings = copy_locked(state.settings);
  if (!settings) return settings.error();
  if (state.play_checked) state.play_checked();

  auto launch = checks_under_session(state, *settings);
  if (!launch) return std::move(launch.error());

  if (auto carried = carry_saved_settings(settings->install_dir, state.game_data_dir); !carried) {
    common::write_error_line(fmt::format(fmt::runtime(kCarryOverFailed), carried.error()));
  }
  auto process = launch_game(settings->install_dir, launch->launch_path, launch->token);
  if (!process) {
    return new_api_error("launch_failed", fmt::format(fmt::runtime(kCouldNotStart), launch->launch_path, process.error()));
  }
  WatcherContext context{std::move(*process), app.handle, state.game_running};
  try {
    std::thread(game_watcher, std::move(context)).detach();
    start->keep();
  } catch (const std::system_error&) {
    // Nothing would ever clear the flag: the game runs unwatched (the
    // dropped start clears it) instead of blocking Play, updates and
    // uninstalls for good.
  }
  return std::string("null");
}

}  // namespace zb::app
