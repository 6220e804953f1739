// patch: one run of the patch engine towards the latest release of the
// game's channel.
#include <memory>
#include <string_view>

#include <fmt/format.h>

#include "app/game/game_status.hpp"
#include "app/game/patch_command.hpp"
#include "app/shared/update_slot.hpp"
#include "common/result.hpp"
#include "common/url.hpp"
#include "zb-patch/install.hpp"
#include "zb-patch/signed_manifest.hpp"
#include "zb-patch/summary.hpp"

namespace zb::app {

namespace {

constexpr std::string_view kGameRunning = "Close the game before updating it.";
constexpr std::string_view kBusy = "An update is already running.";
constexpr std::string_view kBadManifestUrl = "Bad manifest URL {}: {}";
constexpr std::string_view kWrongVersion = "The manifest is for {}, not {}.";
constexpr std::string_view kUnverified =
    "The update could not be verified, so nothing was installed. Try again later; if it keeps happening, tell us "
    "on Discord. ({})";

// From the channel's latest release to the engine's summary. The engine gets
// the manifest only once its signature checked out and its version is the
// release's.
zb::Result<patch::PatchSummary, ApiError> run_to_release(App& app, const Settings& settings, bool verify,
                                                         const common::CancelFlag& flag) {
  AppState& state = *app.state;
  auto release = ask_latest_release(state, settings.channel);
  if (!release) return std::unexpected(std::move(release.error()));

  auto manifest_url = common::Url::parse(release->manifest_url);
  if (!manifest_url) {
    return std::unexpected(new_api_error(
        "patch_failed", fmt::format(fmt::runtime(kBadManifestUrl), release->manifest_url, manifest_url.error().text())));
  }
  const auto fail = [](patch::PatchError e) { return std::unexpected(patch_error_to_api_error(std::move(e))); };

  auto manifest = patch::fetch_signed_manifest(state.http, *manifest_url, state.manifest_keys, {flag.get()});
  if (!manifest) return fail(std::move(manifest.error()));
  if ((*manifest)->version != release->version) {
    return std::unexpected(new_api_error(
        "patch_failed", fmt::format(fmt::runtime(kWrongVersion), (*manifest)->version, release->version)));
  }

  patch::PatchOptions options = patch::patch_options(verify);
  options.cancel = flag;
  auto summary = patch::run_patch(state.http, settings.install_dir, *manifest_url, *manifest, options,
                                  emit_patch_progress(app.handle));
  if (!summary) return fail(std::move(summary.error()));
  return std::move(*summary);
}

}  // namespace

ApiError patch_error_to_api_error(patch::PatchError error) {
  switch (error.kind()) {
    case patch::PatchError::Kind::Unverified:
      return new_api_error("update_unverified", fmt::format(fmt::runtime(kUnverified), error.text()));
    case patch::PatchError::Kind::Busy:
      return new_api_error("busy", error.display());
    case patch::PatchError::Kind::Cancelled:
      return new_api_error("cancelled", error.display());
    default:
      return new_api_error("patch_failed", error.display());
  }
}

patch::ProgressSink emit_patch_progress(std::shared_ptr<AppHandle> handle) {
  return [handle = std::move(handle)](patch::Progress progress) {
    try {
      handle->emit("patch-progress", patch::to_json(progress));
    } catch (...) {
      // A report that cannot reach the page never disturbs the run.
    }
  };
}

Answer patch(App& app, bool verify) {
  AppState& state = *app.state;
  const common::CancelFlag flag;
  // The game check and the slot in one step: no play can start the game in between.
  auto hold = SlotHold::take(state, flag);
  if (!hold) return hold.error().answer(kGameRunning, kBusy);

  // From here on every way out empties the slot (the hold does on its own).
  auto settings = copy_locked(state.settings);
  if (!settings) return settings.error();
  auto result = run_to_release(app, *settings, verify, flag);
  // Emptied before the answer, so a command sent on the answer is not refused.
  if (auto released = hold->release(); !released) return released.error();
  if (!result) return std::move(result.error());
  return patch::to_json(*result);
}

}  // namespace zb::app
