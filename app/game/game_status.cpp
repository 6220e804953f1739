// game_status: the installed game against the latest release of its channel.
#include "app/game/game_status.hpp"

#include <optional>
#include <string>
#include <string_view>

#include "app/account/auth.hpp"
#include "app/shared/update_slot.hpp"
#include "common/json_writer.hpp"
#include "common/result.hpp"
#include "zb-patch/install_records.hpp"

namespace zb::app {

namespace {

void write_release(common::json::Writer& out, const Release& release) {
  out.begin_object();
  out.key("channel").string(release.channel);
  out.key("version").string(release.version);
  out.key("manifest_url").string(release.manifest_url);
  out.key("published_at").string(release.published_at);
  out.end_object();
}

// Versions are compared for equality only, with no ordering: an installed "1.2.0" against a latest
// "1.1.0" is "update_available" as well.
std::string_view game_state(const std::optional<std::string>& installed, const Release& latest) {
  if (!installed) return "not_installed";
  return *installed == latest.version ? "up_to_date" : "update_available";
}

}  // namespace

zb::Result<Release, ApiError> ask_latest_release(AppState& state, std::string_view channel) {
  // The guard lives until the function returns, so the lock covers the whole request and is free
  // again before game_status looks at the install folder.
  auto session = state.session.lock();
  return latest_release(session->api, channel);
}

Answer game_status(App& app) {
  AppState& state = *app.state;
  // One copy serves the whole command, so the channel asked about and the folder looked at belong
  // to the same settings.
  auto settings = copy_locked(state.settings);
  if (!settings) return settings.error();
  auto release = ask_latest_release(state, settings->channel);
  if (!release) return std::move(release.error());
  const auto installed = patch::installed_version(settings->install_dir);

  common::json::Writer out;
  out.begin_object();
  out.key("latest");
  write_release(out, *release);
  out.key("installed");
  // The null here and "not_installed" below come from the same empty optional, so the two fields
  // cannot disagree.
  installed ? out.string(*installed) : out.null();
  out.key("state").string(game_state(installed, *release));
  out.end_object();
  return std::move(out).take();
}

}  // namespace zb::app
