#pragma once
// The launcher's own update: `check_launcher_update` tells the page whether
// a newer launcher is published, `install_launcher_update` puts it in place
// and starts it, after which the application ends with exit code 0.
//
// Guarantees: every failure of the self-update facility is an `updater` error
// with the facility's text; a failed download or signature check changes no
// file. `install_launcher_update` refuses with `busy` while a game patch or
// uninstall holds the update slot, before asking the endpoint anything; it
// does not take the slot and ignores whether the game runs.
// Not guaranteed: an answer to a successful install (the application is
// ending; the page may see null before the window closes).
#include "app/shared/app.hpp"
#include "app/shared/bridge.hpp"
#include "platform/updater.hpp"

namespace zb::app {

// The compiled-in self-update settings and the running launcher's version.
platform::SelfUpdateConfig compiled_in_updater();

// {"version","notes"} or null.
Answer check_launcher_update(App& app);
Answer check_launcher_update(App& app, const platform::SelfUpdateConfig& config);

// null when nothing newer is published.
Answer install_launcher_update(App& app);
Answer install_launcher_update(App& app, const platform::SelfUpdateConfig& config);

}  // namespace zb::app
