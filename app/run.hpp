#pragma once
// The application with its window: the start when no command-line mode ran.
namespace zb::app {

// Returns the exit code when the application ends.
int run();

}  // namespace zb::app
