#pragma once
// The compiled-in configuration: the launcher's identity, its one window,
// the page's security policy and grant, and the self-update settings, put
// together in memory at start; nothing here is read from a file.
#include <optional>
#include <string>

#include "app/assets/assets.hpp"
#include "platform/shell.hpp"

namespace zb::app {

struct UpdaterSettings {
  std::string endpoint;  // an https URL ending in /launcher/latest.json
  std::string pubkey;    // base64 of a two-line minisign public-key file (152 characters)
};

struct LauncherConfig {
  std::string identifier;
  platform::ShellWindow window;
  std::string content_security_policy;
  UpdaterSettings updater;
};

struct AppContext {
  LauncherConfig config;
  std::optional<platform::RgbaImage> window_icon;
  const AssetTable* assets = nullptr;
};

// The build settings (CMake cache variables), with production defaults. In
// zembrithal-launcher-local alone the two site addresses take their port
// from the environment variable ZB_LOCAL_SERVICE_PORT when it holds one.
std::string devlog_feed_url();       // https://<website>/en/devlog.rss
std::string launcher_update_url();   // https://<update host>/launcher/latest.json
std::string launcher_update_pubkey();
std::string manifest_pubkey();       // the key line of the minisign key that signs release manifests

// The launcher's version, as the user agent, the ping and overview report it.
std::string launcher_version();
// "ZembrithalLauncher/0.5.5"
std::string user_agent();

LauncherConfig launcher_config();
// The context points at `assets`, which must outlive it (the packed table is
// static). Reads no file, and no environment variable but the local
// launcher's site port.
AppContext app_context(const AssetTable& assets);

}  // namespace zb::app
