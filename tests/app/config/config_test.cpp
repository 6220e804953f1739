// The compiled-in configuration and the context handed to the shell.
#include <cstdlib>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "app/config/config.hpp"
#include "app/core/core_commands.hpp"
#include "common/minisign.hpp"

namespace zb::app {
namespace {

TEST(LauncherConfig, HoldsTheLaunchersIdentityWindowAndPolicy) {
  const LauncherConfig config = launcher_config();
  EXPECT_EQ(config.product_name, "Zembrithal Launcher");
  EXPECT_EQ(config.executable_name, "ZembrithalLauncher");
  EXPECT_EQ(config.version, "0.5.5");
  EXPECT_EQ(config.version, launcher_version());
  EXPECT_EQ(config.identifier, "net.zembrithal.launcher");
  EXPECT_EQ(config.description, "Zembrithal desktop launcher: login, patching, Play, self-update.");
  EXPECT_EQ(config.package_name, "zembrithal-launcher");
  EXPECT_TRUE(config.global_script_interface);
  EXPECT_EQ(config.bundle_icons,
            (std::vector<std::string>{"icons/32x32.png", "icons/128x128.png", "icons/128x128@2x.png", "icons/icon.ico"}));

  const platform::ShellWindow& window = config.window;
  EXPECT_EQ(window.label, "main");
  EXPECT_EQ(window.title, "Zembrithal");
  EXPECT_EQ(window.start_page, "index.html");
  EXPECT_EQ(window.width, 960);
  EXPECT_EQ(window.height, 600);
  EXPECT_EQ(window.min_width, 720);
  EXPECT_EQ(window.min_height, 480);
  EXPECT_TRUE(window.center);

  EXPECT_EQ(config.content_security_policy,
            "default-src 'self'; script-src 'self'; style-src 'self'; img-src 'self' data:; "
            "connect-src ipc: http://ipc.localhost");
}

TEST(LauncherConfig, UpdaterUsesTheBuildSettings) {
  const UpdaterSettings updater = launcher_config().updater;
  ASSERT_EQ(updater.endpoints.size(), 1u);
  EXPECT_EQ(updater.endpoints[0], launcher_update_url());
  EXPECT_TRUE(updater.endpoints[0].starts_with("https://")) << updater.endpoints[0];
  EXPECT_TRUE(updater.endpoints[0].ends_with("/launcher/latest.json")) << updater.endpoints[0];
  EXPECT_EQ(updater.install_mode, "passive");

  EXPECT_EQ(updater.pubkey, launcher_update_pubkey());
  EXPECT_EQ(updater.pubkey.size(), 152u);
  EXPECT_TRUE(common::decode_encoded_public_key_file(updater.pubkey).has_value());

  EXPECT_TRUE(devlog_feed_url().starts_with("https://")) << devlog_feed_url();
  EXPECT_TRUE(devlog_feed_url().ends_with("/en/devlog.rss")) << devlog_feed_url();
}

TEST(LauncherConfig, ProductionAddressesIgnoreTheLocalLaunchersPortVariable) {
  const std::string feed = devlog_feed_url();
  const std::string update = launcher_update_url();
  ::setenv("ZB_LOCAL_SERVICE_PORT", "49152", 1);
  EXPECT_EQ(devlog_feed_url(), feed);
  EXPECT_EQ(launcher_update_url(), update);
  EXPECT_EQ(launcher_config().updater.endpoints, std::vector<std::string>{update});
  ::unsetenv("ZB_LOCAL_SERVICE_PORT");
}

TEST(AppContext, CarriesThePackageInfoAndTheTableHandedIn) {
  const AssetTable assets({}, {});
  const AppContext context = app_context(assets);
  EXPECT_EQ(context.config.window.title, "Zembrithal");
  EXPECT_EQ(context.package_info.name, "Zembrithal Launcher");
  EXPECT_EQ(context.package_info.version, (SemanticVersion{0, 5, 5}));
  EXPECT_EQ(context.package_info.authors, "");
  EXPECT_EQ(context.package_info.description, context.config.description);
  EXPECT_EQ(context.package_info.package_name, "zembrithal-launcher");
  // The built-in icon group at the standard icon size.
  ASSERT_TRUE(context.window_icon.has_value());
  EXPECT_EQ(context.window_icon->width, 32);
  EXPECT_EQ(context.window_icon->height, 32);
  EXPECT_EQ(context.window_icon->pixels.size(), 32u * 32u * 4u);
  EXPECT_EQ(context.assets, &assets);
}

}  // namespace
}  // namespace zb::app
