// The addresses of zembrithal-launcher-local: its site lies on 127.0.0.1 at
// the port its environment names (the local test service takes a free one
// for each run), else at the port the build gave it.
#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "app/config/config.hpp"
#include "tests/support/scoped_env.hpp"

namespace zb::app {
namespace {

constexpr const char* kPortVariable = "ZB_LOCAL_SERVICE_PORT";

TEST(LocalConfig, SitePortIsReadFromTheEnvironmentAtRunTime) {
  const std::string built_in = std::to_string(ZB_LOCAL_SERVICE_PORT);
  struct Case {
    std::optional<std::string> value;  // none: the variable is not set
    std::string port;
  };
  const std::vector<Case> cases{
      {std::nullopt, built_in},
      {"49152", "49152"},
      {"1", "1"},
      {"65535", "65535"},
      // Anything but a port number leaves the build's port.
      {"", built_in},
      {"0", built_in},
      {"65536", built_in},
      {"99999999999999999999", built_in},
      {"4915a", built_in},
      {"-1", built_in},
      {"+80", built_in},
      {" 49152", built_in},
      {"49152 ", built_in},
  };
  for (const auto& c : cases) {
    const testing::ScopedEnv port(kPortVariable, c.value);
    const std::string label = c.value ? "\"" + *c.value + "\"" : "unset";
    const std::string site = "https://127.0.0.1:" + c.port;
    EXPECT_EQ(devlog_feed_url(), site + "/en/devlog.rss") << label;
    EXPECT_EQ(launcher_update_url(), site + "/launcher/latest.json") << label;
    // The configuration is put together at start, so it follows too.
    EXPECT_EQ(launcher_config().updater.endpoint, site + "/launcher/latest.json") << label;
  }
}

}  // namespace
}  // namespace zb::app
