/*
 * Looks at the update slot or signals its run under the patching lock, leaving the slot as it is.
 */
#include "app/shared/update_slot.hpp"

namespace zb::app {

zb::Result<bool, Rejection> update_slot_taken(AppState& state) {
  auto guard = state.patching.lock();
  if (!guard) return std::unexpected(Rejection{std::string(state.patching.name())});
  return (*guard)->has_value();
}

Answer cancel_patch(App& app) {
  auto guard = app.state->patching.lock();
  if (!guard) return Rejection{std::string(app.state->patching.name())};
  // An empty slot is no error.
  if (**guard) (**guard)->set();
  return std::string("null");
}

}  // namespace zb::app
