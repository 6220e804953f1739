/*
 * Routes a call from the page to its command by name. A table gives each name a body and says
 * whether it runs inside dispatch or as a task on the command runtime. Small adapters read the
 * arguments one after another, answer with the first one that is missing or mistyped, and
 * otherwise call the command's function. On both routes the responder is given the body's one
 * answer.
 */
#include "app/core/dispatcher.hpp"

#include "app/account/account_commands.hpp"
#include "app/core/args.hpp"
#include "app/core/core_commands.hpp"
#include "app/game/game_status.hpp"
#include "app/game/patch_command.hpp"
#include "app/game/play.hpp"
#include "app/game/uninstall_game.hpp"
#include "app/shared/links.hpp"
#include "app/shared/update_slot.hpp"
#include "app/site/launcher_update.hpp"
#include "app/site/news.hpp"

namespace zb::app {

namespace {

// A command's body, given the app, the call's arguments and its window.
using Body = Answer (*)(App&, const Args&, void* window);

// With on_the_spot set, the body runs before dispatch returns and holds up its caller for that
// long, so it suits short work only. The others run as tasks.
struct Command {
  std::string_view name;
  bool on_the_spot;
  Body body;
};


// F is a template argument, so each instance is a plain function without captured state and fits
// the Body pointer in the table.
template <Answer (*F)(App&)>
Answer no_args(App& app, const Args&, void*) {
  return F(app);
}

Answer run_open_link(App&, const Args& args, void*) {
  auto url = args.string("url");
  if (!url) return url.error();
  if (auto opened = open_link(*url); !opened) return opened.error();
  // The JSON text null is the answer of a command that succeeds with nothing to report.
  return std::string("null");
}

Answer run_save_settings(App& app, const Args& args, void*) {
  // Keys are matched exactly, so this has to be spelled as the page sends it: install_dir would be
  // reported as missing.
  auto install_dir = args.string("installDir");
  if (!install_dir) return install_dir.error();
  auto channel = args.string("channel");
  if (!channel) return channel.error();
  return save_settings(app, *install_dir, *channel);
}

// The one adapter that passes the window on, because the folder picker is given it.
Answer run_pick_install_dir(App& app, const Args& args, void* window) {
  auto current = args.string("current");
  if (!current) return current.error();
  return pick_install_dir(app, window, *current);
}

// email, password, remember: login and oauth_signup read the same three.
template <Answer (*F)(App&, const std::string&, const std::string&, bool)>
Answer run_with_credentials(App& app, const Args& args, void*) {
  // The order of reading decides which fault is reported: with all three missing, the rejection
  // names email.
  auto email = args.string("email");
  if (!email) return email.error();
  auto password = args.string("password");
  if (!password) return password.error();
  auto remember = args.boolean("remember");
  if (!remember) return remember.error();
  return F(app, *email, *password, *remember);
}

Answer run_patch_command(App& app, const Args& args, void*) {
  // Only a JSON true or false is taken; the string "true" is refused.
  auto verify = args.boolean("verify");
  if (!verify) return verify.error();
  return patch(app, *verify);
}

Answer run_oauth_login(App& app, const Args& args, void*) {
  auto provider = args.string("provider");
  if (!provider) return provider.error();
  auto remember = args.boolean("remember");
  if (!remember) return remember.error();
  return oauth_login(app, *provider, *remember);
}

// Every command the page may call; any other name is not handled.
constexpr Command kCommands[] = {
    {"overview", false, no_args<overview>},
    {"save_settings", false, run_save_settings},
    {"pick_install_dir", false, run_pick_install_dir},
    // A task: it waits a little for the opener's failure.
    {"open_link", false, run_open_link},
    {"uninstall_launcher", true, no_args<uninstall_launcher>},
    {"login", false, run_with_credentials<login>},
    {"logout", false, no_args<logout>},
    {"restore_session", false, no_args<restore_session>},
    {"oauth_login", false, run_oauth_login},
    {"oauth_signup", false, run_with_credentials<oauth_signup>},
    {"cancel_oauth", true, no_args<cancel_oauth>},
    {"cancel_signup", true, no_args<cancel_signup>},
    {"cancel_patch", true, no_args<cancel_patch>},
    {"game_status", false, no_args<game_status>},
    {"patch", false, run_patch_command},
    {"play", false, no_args<play>},
    {"uninstall_game", false, no_args<uninstall_game>},
    {"news", false, no_args<news>},
    {"check_launcher_update", false, no_args<check_launcher_update>},
    {"install_launcher_update", false, no_args<install_launcher_update>},
};

// The result points into the constant table, so it stays valid for the life of the program and a
// task can keep it. An unknown name gives null.
const Command* find_command(std::string_view name) {
  for (const auto& c : kCommands) {
    if (c.name == name) return &c;
  }
  return nullptr;
}

}  // namespace

// The two names are spelled out here apart from the table, so renaming either command means
// changing both places.
bool ends_a_run(std::string_view name) { return name == "patch" || name == "uninstall_game"; }

bool dispatch(App& app, Call call) {
  const Command* command = find_command(call.name);
  // An unknown name is left unanswered here, and false tells the caller so.
  if (command == nullptr) return false;
  if (command->on_the_spot) {
    const Args args(command->name, call.args_json);
    call.responder.answer(command->body(app, args, call.window));
    return true;
  }
  // The dispatcher never waits for the task, nor learns its outcome.
  static_cast<void>(common::spawn(app.runtime.commands(), [&app, command, call = std::move(call)]() mutable {
    // The call was moved into the task because its argument text and responder are needed after
    // dispatch has returned. The app is held by reference, so it must outlive the tasks it starts.
    const Args args(command->name, call.args_json);
    call.responder.answer(command->body(app, args, call.window));
  }));
  // True says that the name was known and the task handed over. The command may still be running,
  // and its failure reaches the page through the responder.
  return true;
}

}  // namespace zb::app
