#pragma once
// The update slot (AppState::patching): the cancel flag of the one patch or
// game uninstall that runs. It is taken, looked at and cancelled here alone,
// and so is the game-running flag a starting play sets beside it. A broken
// "patching lock" ends the command with the lock's name as its text.
//
// Guarantees: the game-running flag is tested and set, and the update slot
// tested and taken, only together under the "patching lock", so that a
// starting play and a patch or uninstall exclude each other and two plays
// never both start the game. The flag stays cleared by plain stores (the
// watcher's, a failed start's): clearing lets more through, never less.
// Not guaranteed: that what a look (update_slot_taken) saw still holds by
// the time it is answered.
#include <atomic>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "app/shared/app.hpp"
#include "app/shared/app_state.hpp"
#include "app/shared/bridge.hpp"
#include "common/result.hpp"
#include "common/task.hpp"

namespace zb::app {

// Why a game command cannot go on, in the order the checks run.
struct Refused {
  enum class Why { game_running, busy, lock_broken };
  Why why;
  Rejection broken = {};  // the lock's name, for lock_broken

  // The command's answer, with its own two messages.
  Answer answer(std::string_view game_running_message, std::string_view busy_message) const {
    switch (why) {
      case Why::game_running:
        return new_api_error("game_running", std::string(game_running_message));
      case Why::busy:
        return new_api_error("busy", std::string(busy_message));
      case Why::lock_broken:
        break;
    }
    return broken;
  }
};

namespace detail {

// REQUIRES: the "patching lock" held.
inline std::optional<Refused> refusal_locked(AppState& state, const std::optional<common::CancelFlag>& slot) {
  if (state.game_running->load(std::memory_order_relaxed)) return Refused{Refused::Why::game_running};
  if (slot.has_value()) return Refused{Refused::Why::busy};
  return std::nullopt;
}

inline Refused broken_lock(AppState& state) {
  return Refused{Refused::Why::lock_broken, Rejection{std::string(state.patching.name())}};
}

}  // namespace detail

// The slot taken by one patch or uninstall; given back by `release` or,
// should the run end without an answer (a throw), when dropped.
class SlotHold {
 public:
  // Refused while the game runs or starts, then while the slot is taken.
  static zb::Result<SlotHold, Refused> take(AppState& state, common::CancelFlag flag) {
    auto guard = state.patching.lock();
    if (!guard) return std::unexpected(detail::broken_lock(state));
    if (auto refused = detail::refusal_locked(state, **guard)) return std::unexpected(std::move(*refused));
    **guard = std::move(flag);
    return SlotHold(state);
  }
  SlotHold(SlotHold&& other) noexcept : state_(std::exchange(other.state_, nullptr)) {}
  SlotHold& operator=(SlotHold&&) = delete;
  ~SlotHold() { static_cast<void>(release()); }

  zb::Result<void, Rejection> release() {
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

// The game-running flag set by a play from its checks on, so that nothing
// gets in while it starts the game. Cleared again when dropped, unless kept
// (the game started and its watcher clears the flag when it ends).
class GameStart {
 public:
  // Refused while the game runs or starts, then while the slot is taken.
  static zb::Result<GameStart, Refused> claim(AppState& state) {
    auto guard = state.patching.lock();
    if (!guard) return std::unexpected(detail::broken_lock(state));
    if (auto refused = detail::refusal_locked(state, **guard)) return std::unexpected(std::move(*refused));
    state.game_running->store(true, std::memory_order_relaxed);
    return GameStart(state.game_running);
  }
  GameStart(GameStart&& other) noexcept : flag_(std::move(other.flag_)) {}
  GameStart& operator=(GameStart&&) = delete;
  ~GameStart() {
    if (flag_) flag_->store(false, std::memory_order_relaxed);
  }

  // From here on the game's watcher clears the flag.
  void keep() { flag_.reset(); }

 private:
  explicit GameStart(std::shared_ptr<std::atomic<bool>> flag) : flag_(std::move(flag)) {}
  std::shared_ptr<std::atomic<bool>> flag_;
};

// Whether a patch or game uninstall holds the slot, at the moment of the look.
zb::Result<bool, Rejection> update_slot_taken(AppState& state);

// The cancel_patch command: sets the cancel flag of the run holding the slot,
// if any, and answers null; the run gives the slot back when it ends.
Answer cancel_patch(App& app);

}  // namespace zb::app
