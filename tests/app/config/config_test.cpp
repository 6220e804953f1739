// The compiled-in configuration and the context handed to the shell.
#include <cstdlib>
#include <string>

#include <gtest/gtest.h>

#include "app/config/config.hpp"
#include "app/core/core_commands.hpp"
#include "common/minisign.hpp"
#include "tests/support/launcher_version.hpp"
#include "tests/support/scoped_env.hpp"

namespace zb::app {
namespace {

TEST(LauncherConfig, HoldsTheLaunchersIdentityWindowAndPolicy) {
  const LauncherConfig config = launcher_config();
  // The expected version comes from the test support header, so a release changes it there and not
  // in this test.
  EXPECT_EQ(launcher_version(), testing::kLauncherVersion);
  EXPECT_EQ(config.identifier, "net.zembrithal.launcher");

  const platform::ShellWindow& window = config.window;
  EXPECT_EQ(window.label, "main");
  EXPECT_EQ(window.title, "Zembrithal");
  EXPECT_EQ(window.start_page, "index.html");
  EXPECT_EQ(window.width, 960);
  EXPECT_EQ(window.height, 600);
  EXPECT_EQ(window.min_width, 720);
  EXPECT_EQ(window.min_height, 480);
  EXPECT_TRUE(window.center);

  // The policy is compared as one string, the two literals being joined by the compiler, so even a
  // reordered directive or a changed space fails here.
  EXPECT_EQ(config.content_security_policy,
            "default-src 'self'; script-src 'self'; style-src 'self'; img-src 'self' data:; "
            "connect-src ipc: http://ipc.localhost");
}

TEST(LauncherConfig, UpdaterUsesTheBuildSettings) {
  const UpdaterSettings updater = launcher_config().updater;
  EXPECT_EQ(updater.endpoint, launcher_update_url());
  // Equality with launcher_update_url() shows just that the two agree; the scheme and the path are
  // checked apart from it, and the host is left to the build.
  EXPECT_TRUE(updater.endpoint.starts_with("https://")) << updater.endpoint;
  EXPECT_TRUE(updater.endpoint.ends_with("/launcher/latest.json")) << updater.endpoint;

  EXPECT_EQ(updater.pubkey, launcher_update_pubkey());
  EXPECT_EQ(updater.pubkey.size(), 152u);
  // The right length alone would let a garbled key through, so the key must also decode.
  EXPECT_TRUE(common::decode_encoded_public_key_file(updater.pubkey).has_value());

  EXPECT_TRUE(devlog_feed_url().starts_with("https://")) << devlog_feed_url();
  EXPECT_TRUE(devlog_feed_url().ends_with("/en/devlog.rss")) << devlog_feed_url();
}

TEST(LauncherConfig, ProductionAddressesIgnoreTheLocalLaunchersPortVariable) {
  // Both addresses are read before the variable is set, so the comparisons below are between
  // before and after.
  const std::string feed = devlog_feed_url();
  const std::string update = launcher_update_url();
  const testing::ScopedEnv port("ZB_LOCAL_SERVICE_PORT", "49152");
  EXPECT_EQ(devlog_feed_url(), feed);
  EXPECT_EQ(launcher_update_url(), update);
  EXPECT_EQ(launcher_config().updater.endpoint, update);
}

TEST(AppContext, CarriesTheWindowIconAndTheTableHandedIn) {
  // The context keeps the address of this table, not a copy, as the last check shows, so the table
  // has to outlive the context.
  const AssetTable assets({}, {});
  const AppContext context = app_context(assets);
  EXPECT_EQ(context.config.window.title, "Zembrithal");
  // The built-in icon group at the standard icon size.
  ASSERT_TRUE(context.window_icon.has_value());
  EXPECT_EQ(context.window_icon->width, 32);
  EXPECT_EQ(context.window_icon->height, 32);
  // Four values for a pixel: 32 * 32 * 4 = 4096.
  EXPECT_EQ(context.window_icon->pixels.size(), 32u * 32u * 4u);
  EXPECT_EQ(context.assets, &assets);
}

}  // namespace
}  // namespace zb::app
