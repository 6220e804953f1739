// The Zembrithal Launcher.
#include <string>
#include <vector>

#include "app/assets/assets.hpp"
#include "app/core/cli.hpp"
#include "app/core/run.hpp"
#include "platform/process.hpp"

int main(int argc, char** argv) {
  zb::platform::hold_standard_descriptors();
  // Before the shell sets variables meant for the launcher's own web view:
  // the game, the browser and the uninstaller get the environment as given.
  zb::platform::keep_entry_environment();
  std::vector<std::string> args(argv + 1, argv + argc);
  // The command-line modes run without a window and start no GTK.
  if (const auto code = zb::app::run_command_line(args)) return *code;
  return zb::app::run(zb::app::run_options(args), zb::app::AssetTable::embedded());
}
