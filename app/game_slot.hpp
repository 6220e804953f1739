#pragma once
// The update slot and settings copies as the game commands use them: a
// broken shared lock ends the command with the lock's name as its text.
#include <expected>
#include <optional>

#include "app/app_state.hpp"
#include "app/bridge.hpp"
#include "common/task.hpp"

namespace zb::app {

inline std::expected<Settings, Rejection> copy_settings(AppState& state) {
  auto guard = state.settings.lock();
  if (!guard) return std::unexpected(Rejection{std::string(state.settings.name())});
  return **guard;
}

// True when a patch or uninstall holds the slot.
inline std::expected<bool, Rejection> slot_taken(AppState& state) {
  auto guard = state.patching.lock();
  if (!guard) return std::unexpected(Rejection{std::string(state.patching.name())});
  return (*guard)->has_value();
}

// The slot taken by one run; given back by `release` or, should the run end
// without an answer (a throw), when dropped.
class SlotHold {
 public:
  // None when the slot is already taken.
  static std::expected<std::optional<SlotHold>, Rejection> take(AppState& state, common::CancelFlag flag) {
    auto guard = state.patching.lock();
    if (!guard) return std::unexpected(Rejection{std::string(state.patching.name())});
    if ((*guard)->has_value()) return std::optional<SlotHold>();
    **guard = std::move(flag);
    return std::optional<SlotHold>(SlotHold(state));
  }
  SlotHold(SlotHold&& other) noexcept : state_(std::exchange(other.state_, nullptr)) {}
  SlotHold& operator=(SlotHold&&) = delete;
  ~SlotHold() { static_cast<void>(release()); }

  std::expected<void, Rejection> release() {
    if (state_ == nullptr) return {};
    AppState& state = *std::exchange(state_, nullptr);
    auto guard = state.patching.lock();
    if (!guard) return std::unexpected(Rejection{std::string(state.patching.name())});
    (*guard)->reset();
    return {};
  }

 private:
  explicit SlotHold(AppState& state) : state_(&state) {}
  AppState* state_;
};

}  // namespace zb::app
