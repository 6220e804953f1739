#include "app/core/startup.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "app/account/api.hpp"
#include "app/core/core_commands.hpp"
#include "app/core/install_id.hpp"
#include "app/shared/install_dirs.hpp"
#include "app/shared/session.hpp"
#include "app/shared/settings.hpp"
#include "common/error_text.hpp"
#include "common/result.hpp"
#include "common/text.hpp"
#include "platform/known_folders.hpp"
#include "zb-patch/install_records.hpp"
#include "zb-patch/layout.hpp"

namespace zb::app {

namespace {

namespace fs = std::filesystem;

constexpr std::string_view kNoRoamingFolder = "unknown path: no folder for application data (XDG_CONFIG_HOME or HOME)";
constexpr std::string_view kNoLocalFolder = "unknown path: no folder for local application data (XDG_DATA_HOME or HOME)";
constexpr std::string_view kApiUrl = "API URL {}: {}";
constexpr std::string_view kApiUrlNotSecure = "the account service must be reached over https (plain http only on this computer)";
constexpr std::string_view kSettingsFileName = "settings.json";
constexpr std::string_view kInstallIdFileName = "install_id";

bool is_loopback_host(std::string_view host) {
  if (host == "localhost" || host == "[::1]") return true;
  // The parser writes IPv4 hosts in dotted decimal: 127.0.0.0/8 begins "127.".
  if (!host.starts_with("127.")) return false;
  return std::all_of(host.begin(), host.end(), [](char c) { return (c >= '0' && c <= '9') || c == '.'; });
}

// A password travels to the account service: never in clear text across
// the network.
bool secure_enough(const common::Url& url) {
  if (url.scheme() == "https") return true;
  return url.scheme() == "http" && url.host() && is_loopback_host(*url.host());
}

// The first-start rule: beside an installed launcher when it is writable and
// the default folder holds no installation; otherwise the default folder.
fs::path first_start_install_dir(const Settings& defaults) {
  if (const auto launcher_dir = installed_launcher_dir()) {
    if (!patch::has_state_dir(defaults.install_dir) && check_writable(*launcher_dir)) {
      return *launcher_dir / "Game";
    }
  }
  return defaults.install_dir;
}

}  // namespace


zb::Result<std::unique_ptr<App>, std::string> setup_app(std::shared_ptr<AppHandle> handle) {
  // The credential store is the desktop's Secret Service: nothing to select.
  // The two application-data folders.
  const auto roaming = platform::roaming_app_data_dir();
  if (!roaming) return std::unexpected(std::string(kNoRoamingFolder));
  const fs::path app_dir = *roaming / kAppIdentifier;
  const fs::path settings_path = app_dir / kSettingsFileName;
  const auto local = platform::local_app_data_dir();
  if (!local) return std::unexpected(std::string(kNoLocalFolder));

  // Settings, and the first-start choice of the install folder.
  const Settings defaults = default_settings(*local);
  // Anything but a readable regular file of a sane size counts as no stored
  // settings, silently; a pipe in its place must not stall the start. A file
  // too large to read is not replaced by the save (the defaults stay in
  // memory only).
  // Read and parsed once: a file of many megabytes is held once, as the
  // settings themselves.
  auto stored = read_stored(settings_path);
  const bool gave_install_dir = stored && stored->install_dir;
  Settings settings = settings_over_defaults(std::move(stored), defaults);
  if (!gave_install_dir) {
    settings.install_dir = first_start_install_dir(defaults);
    static_cast<void>(save_settings_file(settings, settings_path));  // tried again at the next start
  }

  // The shared HTTP client and the account-service client.
  auto http = common::build_http_client(user_agent());
  if (!http) return std::unexpected(common::download_failed_text(http.error()));
  auto api = api_new(settings.api_url, *http);
  if (!api) return std::unexpected(api.error().message);
  if (!secure_enough(api->base_url)) {
    return std::unexpected(fmt::format(fmt::runtime(kApiUrl), api->base_url.href(), kApiUrlNotSecure));
  }

  // The install id, kept only for the ping.
  const std::string install_id = load_install_id(app_dir / kInstallIdFileName);

  // The shared state.
  Session session{*api, std::string(kCredentialService), make_device_name(), std::nullopt};
  const std::optional<std::string> game_version = patch::installed_version(settings.install_dir);
  // A build setting: the local launcher trusts the test key instead.
  std::vector<std::string> manifest_keys{manifest_pubkey()};
  auto state = std::make_unique<AppState>(settings_path, *local / "Zembrithal" / "Saved", *http, std::move(settings),
                                          std::move(session), std::move(manifest_keys));
  auto app = std::make_unique<App>(std::move(state), std::move(handle));

  // The start-up ping runs on the App's runtime, so it starts once the App
  // exists; not waited for, not kept.
  static_cast<void>(common::spawn(app->runtime.commands(), [api = *api, install_id, game_version] {
    launcher_ping(api, install_id, launcher_version(), game_version);
  }));
  return app;
}

}  // namespace zb::app
