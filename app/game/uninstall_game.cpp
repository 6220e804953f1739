// uninstall_game: the game removed from every known install folder, the
// handled folders dropped from the settings.
#include "app/game/uninstall_game.hpp"

#include <fmt/format.h>

#include "app/game/uninstall_folders.hpp"
#include "app/shared/install_dirs.hpp"
#include "app/shared/settings.hpp"
#include "app/shared/update_slot.hpp"

namespace zb::app {

namespace {

constexpr std::string_view kGameRunning = "Close the game before uninstalling it.";
constexpr std::string_view kBusy = "Wait for the update to finish.";
constexpr std::string_view kStopped = "Uninstalling stopped: {}";

// Drops the uninstalled folders from the settings and saves them. The list
// is gone through outside the lock, on a copy; the lock is held only to put
// the new list in place and save it, and should the settings have changed
// meanwhile, the copy is made again from what is there now.
zb::Result<void, Rejection> forget_uninstalled(AppState& state, const std::vector<std::string>& processed) {
  for (;;) {
    auto before = copy_locked(state.settings);
    if (!before) return std::unexpected(std::move(before.error()));
    Settings after = *before;
    if (!forget_install_dirs(after, processed)) return {};
    auto guard = state.settings.lock();
    if (!guard) return std::unexpected(Rejection{std::string(state.settings.name())});
    if (!(*guard)->previous_install_dirs.is_same_list(before->previous_install_dirs)) continue;
    (*guard)->previous_install_dirs = std::move(after.previous_install_dirs);
    // Written under the lock, so the file and memory change together; a
    // failed write leaves memory changed all the same.
    static_cast<void>(save_settings_file(**guard, state.settings_path));
    return {};
  }
}

}  // namespace

Answer uninstall_game(App& app) {
  AppState& state = *app.state;
  // The game check and the slot in one step, so that nothing is removed
  // under a game that a play is starting. Nothing reads this cancel flag:
  // an uninstall cannot be cancelled.
  auto hold = SlotHold::take(state, common::CancelFlag());
  if (!hold) return hold.error().answer(kGameRunning, kBusy);

  std::vector<std::string> folders;
  {
    auto settings = copy_locked(state.settings);
    if (!settings) return settings.error();
    folders = all_install_dirs(*settings);
  }
  auto work =
      common::spawn(app.runtime.blocking(), [folders = std::move(folders)] { return uninstall_folders(folders); });
  auto outcome = work.join();
  if (outcome) {
    if (auto forgotten = forget_uninstalled(state, outcome->processed); !forgotten) return forgotten.error();
  }
  if (auto released = hold->release(); !released) return released.error();

  if (!outcome) return new_api_error("uninstall_failed", fmt::format(fmt::runtime(kStopped), outcome.error().text()));
  if (!outcome->outcome) return new_api_error("uninstall_failed", std::move(outcome->outcome.error()));
  auto reply = serialize_uninstall_summary(*outcome->outcome);
  if (!reply) return Rejection{std::move(reply.error())};
  return std::move(*reply);
}

}  // namespace zb::app
