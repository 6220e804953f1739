#pragma once
// The application with its window: the start when no command-line mode ran.
// The window "main" shows the packed page; page calls go to the dispatcher;
// the process ends when the window closes or a command ends it.
#include <string>
#include <vector>

namespace zb::app {

class AssetTable;

struct RunOptions {
  // Lets WebKitWebDriver drive the window (the switch "--automation");
  // without it the view refuses automation.
  bool automation = false;
};

RunOptions run_options(const std::vector<std::string>& args);

// Returns only when the start failed (exit code 101 after a message on
// standard error); otherwise the process ends with the window.
// `assets` is the packed page table (AssetTable::embedded()).
int run(const RunOptions& options, const AssetTable& assets);

}  // namespace zb::app
