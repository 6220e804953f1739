#pragma once
// The two command-line modes, which do one job without a window and end:
// --forget-login deletes the remembered sign-in, --uninstall-game removes the
// game from every install folder the settings know. Texts go to standard
// error only. A mode starts no window, no task runtime and no AppState.
#include <optional>
#include <string>
#include <vector>

namespace zb::app {

// The exit code when a mode ran; none when the window is to start.
std::optional<int> run_command_line(const std::vector<std::string>& args);

}  // namespace zb::app
