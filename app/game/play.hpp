#pragma once
// The play command: starting the installed game, the launch command line and
// the watcher that reports the game's end to the page. How it shares the
// update slot and the game-running flag with patch and uninstall_game is in
// patch_command.hpp.
//
// Guarantees: the game gets exactly one argument, "-LaunchToken=<token>",
// runs in the install folder and inherits no descriptor of the launcher; the
// game-running flag is set from play's checks on (cleared again by an error
// answer) and cleared before "game-exited" is sent.
#include <atomic>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "app/shared/app.hpp"
#include "app/shared/bridge.hpp"
#include "common/result.hpp"
#include "platform/child_process.hpp"

namespace zb::app {

// null once the game has started; "game-exited" follows when it ends.
Answer play(App& app);

// install_dir joined with the record's launch path, started with the token
// in install_dir; the error is the operating system's text.
zb::Result<platform::ChildProcess, std::string> launch_game(const std::filesystem::path& install_dir,
                                                            std::string_view launch_path, std::string_view token);

struct WatcherContext {
  platform::ChildProcess process;
  std::shared_ptr<AppHandle> handle;
  std::shared_ptr<std::atomic<bool>> game_running;
};

// {"code":N|null,"update_required":bool}; update_required only for code 75.
std::string game_exit_json(std::optional<int> code);

// Waits for the game, clears the flag, then sends "game-exited".
void game_watcher(WatcherContext context);

}  // namespace zb::app
