/*
 * Looks for a newer launcher and installs it through platform::Updater. The commands taking only
 * the app pass the compiled-in configuration to the overloads that do the work. Both create an
 * updater and check for a release; installing goes on to download, verify and install, each step
 * fed by the one before, and the first failure ends the command.
 */
#include "app/site/launcher_update.hpp"

#include "app/config/config.hpp"
#include "app/shared/update_slot.hpp"
#include "common/json_writer.hpp"

namespace zb::app {

namespace {

constexpr std::string_view kUpdaterCode = "updater";
constexpr std::string_view kBusy = "Wait for the update to finish.";
constexpr std::string_view kNoEndpoint = "no update endpoint is configured";

ApiError updater_error(std::string text) { return new_api_error(kUpdaterCode, std::move(text)); }

}  // namespace

platform::SelfUpdateConfig compiled_in_updater() {
  const UpdaterSettings settings = launcher_config().updater;
  platform::SelfUpdateConfig config;
  config.endpoint = settings.endpoint;
  config.pubkey = settings.pubkey;
  config.current_version = launcher_version();
  config.user_agent = user_agent();
  return config;
}

Answer check_launcher_update(App& app) { return check_launcher_update(app, compiled_in_updater()); }

Answer install_launcher_update(App& app) { return install_launcher_update(app, compiled_in_updater()); }

Answer check_launcher_update(App&, const platform::SelfUpdateConfig& config) {
  if (config.endpoint.empty()) return updater_error(std::string(kNoEndpoint));
  auto updater = platform::Updater::create(config);
  if (!updater) return updater_error(std::move(updater.error()));
  auto release = updater->check();
  if (!release) return updater_error(std::move(release.error()));
  // Two layers: a failed check was answered above, while an empty release inside a good result
  // means nothing newer.
  if (!*release) return std::string("null");
  common::json::Writer out;
  out.begin_object();
  out.key("version").string((*release)->version);
  // The key is written in either case; a release without notes gets null as its value.
  out.key("notes");
  (*release)->notes ? out.string(*(*release)->notes) : out.null();
  out.end_object();
  return std::move(out).take();
}

Answer install_launcher_update(App& app, const platform::SelfUpdateConfig& config) {
  // Only a look: a game patch may start while the launcher downloads.
  auto taken = update_slot_taken(*app.state);
  // A broken lock is answered with its Rejection, not as an updater error.
  if (!taken) return taken.error();
  if (*taken) return new_api_error("busy", std::string(kBusy));
  if (config.endpoint.empty()) return updater_error(std::string(kNoEndpoint));
  auto updater = platform::Updater::create(config);
  if (!updater) return updater_error(std::move(updater.error()));
  auto release = updater->check();
  if (!release) return updater_error(std::move(release.error()));
  if (!*release) return std::string("null");
  auto package = updater->download(**release);
  if (!package) return updater_error(std::move(package.error()));
  // The package is moved into verify, and install is given only what verify returned, so the steps
  // cannot change places.
  auto verified = updater->verify(**release, std::move(*package));
  if (!verified) return updater_error(std::move(verified.error()));
  // The new launcher is running by the time the application is told to end.
  auto installed = updater->install(*verified, [&app](int code) { app.handle->exit(code); });
  if (!installed) return updater_error(std::move(installed.error()));
  return std::string("null");
}

}  // namespace zb::app
