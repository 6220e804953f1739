#pragma once
// The patch command: install, update or verify the game through the patch
// engine, towards the latest release of its channel; and the rules it shares
// with the play and uninstall_game commands.
//
// Guarantees: `patch` and `uninstall_game` hold the update slot for their
// whole run and empty it before they answer, whatever the outcome; `play`
// only tests it. Each tests the game-running flag in the same step under
// the "patching lock", and `play` sets the flag in that step, so a play
// that is starting the game keeps out a second play, a patch and an
// uninstall (they answer `game_running`). The session lock is held only across
// account-service calls, never across a download, the engine or file work.
// A manifest reaches the engine only after its exact bytes were verified
// against `AppState::manifest_keys` and its version matched the release.
#include "app/shared/api_error.hpp"
#include "app/shared/app.hpp"
#include "app/shared/bridge.hpp"
#include "zb-patch/error.hpp"
#include "zb-patch/progress.hpp"

namespace zb::app {

// The PatchSummary of the run, sending "patch-progress" events while it lasts.
Answer patch(App& app, bool verify);

ApiError patch_error_to_api_error(patch::PatchError error);

// The progress sink of `patch`: every report as a "patch-progress" event;
// a failed delivery is ignored.
patch::ProgressSink emit_patch_progress(std::shared_ptr<AppHandle> handle);

}  // namespace zb::app
