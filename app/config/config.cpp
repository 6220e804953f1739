#include "app/config/config.hpp"

#include <limits>
#include <string_view>

#include <fmt/format.h>

#include "app/assets/window_icon.hpp"

namespace zb::app {
namespace {

// connect-src names only the command channel, in its two address forms (its
// own scheme, and http under the local host name): the page reaches nothing else.
constexpr std::string_view kContentSecurityPolicy =
    "default-src 'self'; script-src 'self'; style-src 'self'; img-src 'self' data:; "
    "connect-src ipc: http://ipc.localhost";

struct SemanticVersion {
  unsigned major = 0, minor = 0, patch = 0;
  bool operator==(const SemanticVersion&) const = default;
};

// "MAJOR.MINOR.PATCH" without leading zeros, pre-release or build part.
constexpr std::optional<SemanticVersion> parse_version(std::string_view text) {
  unsigned parts[3] = {};
  for (int i = 0; i < 3; ++i) {
    if (i > 0) {
      if (!text.starts_with('.')) return std::nullopt;
      text.remove_prefix(1);
    }
    std::size_t digits = 0;
    unsigned value = 0;
    while (digits < text.size() && text[digits] >= '0' && text[digits] <= '9') {
      const auto digit = static_cast<unsigned>(text[digits] - '0');
      if (value > (std::numeric_limits<unsigned>::max() - digit) / 10) return std::nullopt;
      value = value * 10 + digit;
      ++digits;
    }
    if (digits == 0 || (digits > 1 && text[0] == '0')) return std::nullopt;
    parts[i] = value;
    text.remove_prefix(digits);
  }
  if (!text.empty()) return std::nullopt;
  return SemanticVersion{parts[0], parts[1], parts[2]};
}

// The self-update compares releases with this version, so a project version
// that is not a plain semantic version must stop the build.
static_assert(parse_version(ZB_LAUNCHER_VERSION).has_value(), "the launcher version must be MAJOR.MINOR.PATCH");
static_assert(parse_version("0.5.5") == SemanticVersion{0, 5, 5});
static_assert(!parse_version("0.5").has_value() && !parse_version("0.5.5.1").has_value() &&
              !parse_version("0.05.5").has_value() && !parse_version("1.2.3-rc1").has_value());

}  // namespace

std::string launcher_version() { return ZB_LAUNCHER_VERSION; }

std::string user_agent() { return fmt::format("ZembrithalLauncher/{}", launcher_version()); }

LauncherConfig launcher_config() {
  LauncherConfig config;
  config.identifier = "net.zembrithal.launcher";
  config.window.label = "main";
  config.window.title = "Zembrithal";
  config.window.start_page = "index.html";
  config.window.width = 960;
  config.window.height = 600;
  config.window.min_width = 720;
  config.window.min_height = 480;
  config.window.center = true;
  // The page's own ground and text colours, for what the window shows
  // before the page paints and while it is loaded again.
  config.window.background = "#07050a";
  config.window.foreground = "#e8d9b8";
  config.content_security_policy = kContentSecurityPolicy;
  config.updater.endpoint = launcher_update_url();
  config.updater.pubkey = launcher_update_pubkey();
  return config;
}

AppContext app_context(const AssetTable& assets) {
  AppContext context;
  context.config = launcher_config();
  // From the icon group built in; none (the desktop's default icon) when the
  // group is missing or unusable.
  context.window_icon = window_icon(kStandardIconSize, kStandardIconSize);
  context.assets = &assets;
  return context;
}

}  // namespace zb::app
