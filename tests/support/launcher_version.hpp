#pragma once
// The launcher's version as the build gives it (the project version in
// CMakeLists.txt), and the user agent the launcher sends with it, so that a
// new version changes no test.
#include <string_view>

namespace zb::testing {

inline constexpr std::string_view kLauncherVersion = ZB_PROJECT_VERSION;
inline constexpr std::string_view kLauncherUserAgent = "ZembrithalLauncher/" ZB_PROJECT_VERSION;

}  // namespace zb::testing
