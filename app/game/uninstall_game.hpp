#pragma once
// The uninstall_game command: the game removed from every known install
// folder, the handled folders dropped from the settings. It holds the update
// slot and tests the game-running flag as patch_command.hpp describes.
#include "app/shared/app.hpp"
#include "app/shared/bridge.hpp"

namespace zb::app {

// {"files_removed":N,"kept_folders":[...]}
Answer uninstall_game(App& app);

}  // namespace zb::app
