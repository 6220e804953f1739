#pragma once
// The command dispatcher: the page's one way into the back end. A call names
// one of the commands exactly; the small ones (cancel_oauth, cancel_signup,
// cancel_patch, uninstall_launcher) run on the caller's thread, every other
// one as a task of the app's runtime. Every call it
// takes is answered exactly once: a JSON reply, an ApiError, or a plain-text
// rejection for arguments that cannot be read.
#include <string>
#include <string_view>

#include "app/shared/app.hpp"
#include "app/shared/bridge.hpp"

namespace zb::app {

struct Call {
  std::string name;
  std::string args_json;   // the page's argument object
  void* window = nullptr;  // the calling window (pick_install_dir)
  Responder responder;
};

// False, without answering and without touching anything, for a name that
// is not a command (the shell then answers platform::command_not_found).
bool dispatch(App& app, Call call);

// The commands whose answer is the end of a run or uninstall, which the
// page shows until the player moves on: the shell keeps it for a page loaded
// after the one that asked, until a page says it has shown it.
bool ends_a_run(std::string_view name);

}  // namespace zb::app
