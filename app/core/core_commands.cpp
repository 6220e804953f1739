/*
 * Carries out the page's calls about the launcher itself: its overall state, the settings, the
 * folder picker, the uninstaller and the cancelling of sign-ins. The calls share one AppState,
 * whose settings, session, oauth and signup parts are each locked separately. Refusals the page
 * can tell apart carry a short code such as busy or invalid_settings, while a broken lock becomes
 * a plain Rejection. Saving settings and uninstalling both look at the update slot before they
 * change anything.
 */
#include "app/core/core_commands.hpp"

#include <fmt/format.h>

#include "app/account/remembered.hpp"
#include "app/shared/install_dirs.hpp"
#include "app/shared/update_slot.hpp"
#include "common/json_writer.hpp"
#include "common/result.hpp"
#include "common/text.hpp"
#include "platform/folder_picker.hpp"
#include "platform/known_folders.hpp"
#include "platform/process.hpp"
#include "zb-patch/install_records.hpp"

namespace zb::app {

namespace {

constexpr std::string_view kBusy = "Wait for the update to finish.";
constexpr std::string_view kGameRunningLauncher = "Close the game first.";
constexpr std::string_view kNoUninstaller =
    "This copy of the launcher wasn't set up by its installer, so there is no uninstaller to run.";
constexpr std::string_view kUninstallerFailed = "Could not start the uninstaller: {}";
constexpr std::string_view kNotFullPath = "The install folder must be a full path.";
constexpr std::string_view kUnknownChannel = "Unknown channel name.";
constexpr std::string_view kCouldNotSave = "Could not save settings: {}";
constexpr std::string_view kPickerTitle = "Where should Zembrithal be installed?";
constexpr std::size_t kMaxChannelLength = 32;

// Accepts 1 to 32 characters from a-z, 0-9 and the hyphen, with no hyphen in front: "beta-2"
// passes, "-beta" and "Beta" do not. Lengths are counted in bytes, which is the same thing here
// because other bytes are refused.
bool valid_channel(std::string_view channel) {
  if (channel.empty() || channel.size() > kMaxChannelLength) return false;
  const auto lower_or_digit = [](char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'); };
  if (!lower_or_digit(channel.front())) return false;
  for (char c : channel) {
    if (!lower_or_digit(c) && c != '-') return false;
  }
  return true;
}

Answer settings_reply(const Settings& settings) {
  common::json::Writer out;
  if (auto written = serialize_settings(settings, out); !written) return Rejection{written.error()};
  return std::move(out).take();
}

// A path as a JSON string: invalid UTF-8 bytes show as U+FFFD.
std::string path_json(const std::filesystem::path& path) {
  // A native path here is a string of bytes that need not be UTF-8, while JSON text must be.
  const std::string& bytes = path.native();
  std::string text;
  if (common::is_valid_utf8(bytes)) {
    text = bytes;
  } else {
    // next_code_point moves pos forward itself, which is why the loop has no step of its own.
    for (std::size_t pos = 0; pos < bytes.size();) common::append_utf8(text, common::next_code_point(bytes, pos));
  }
  std::string out;
  common::json::append_string(out, text);
  return out;
}

}  // namespace


Answer overview(App& app) {
  AppState& state = *app.state;
  // Working on a copy means the settings lock is not held while the session is locked and files
  // are read below.
  auto settings = copy_locked(state.settings);
  if (!settings) return settings.error();

  std::optional<std::string> installed;
  std::optional<Account> account;
  std::optional<std::string> remembered_email;
  bool patching = false;
  {
    // One hold of the session lock covers the account, the remembered email and the update slot,
    // so a change made under the same lock cannot fall between these reads and give the page a
    // mixed picture.
    auto session = state.session.lock();
    installed = patch::installed_version(settings->install_dir);
    if (session->auth) account = session->auth->account;
    if (auto remembered = load_remembered(session->credential_service)) {
      remembered_email = std::move(remembered->email);  // the refresh token goes no further
    }
    auto taken = update_slot_taken(state);
    if (!taken) return taken.error();
    patching = *taken;
  }
  // The flag is reported by itself and no other data is read on the strength of it, so relaxed
  // order is enough.
  const bool running = state.game_running->load(std::memory_order_relaxed);

  common::json::Writer out;
  out.begin_object();
  out.key("settings");
  if (auto written = serialize_settings(*settings, out); !written) return Rejection{written.error()};
  out.key("account");
  // serialize_account already gives JSON, so it goes in raw. The email and the version are plain
  // text and go through string, which quotes them.
  account ? out.raw(serialize_account(*account)) : out.null();
  out.key("remembered_email");
  remembered_email ? out.string(*remembered_email) : out.null();
  out.key("installed_version");
  installed ? out.string(*installed) : out.null();
  out.key("launcher_version").string(launcher_version());
  out.key("game_running").boolean(running);
  out.key("patching").boolean(patching);
  out.end_object();
  return std::move(out).take();
}

// Checks come first and leave the settings untouched: the update slot, the folder's form, the
// channel, then whether a new folder can be written to. After that the new settings are built on a
// copy and put in place under the lock, file first and memory second. The answer is the settings
// as saved.
Answer save_settings(App& app, const std::string& install_dir, const std::string& channel_arg) {
  AppState& state = *app.state;
  // This look only refuses early, before the folder is tested. An update can still start after it,
  // so the look that decides is the one under the settings lock.
  auto taken = update_slot_taken(state);
  if (!taken) return taken.error();
  if (*taken) return new_api_error("busy", std::string(kBusy));

  const std::string_view folder_text = common::trim_white_space(install_dir);
  // The system would cut the path at a NUL and work on another folder.
  if (folder_text.find('\0') != std::string_view::npos) {
    return new_api_error("invalid_settings", std::string(kNotFullPath));
  }
  const std::filesystem::path folder{std::string(folder_text)};
  // A relative path would mean a different folder whenever the working directory differs.
  if (!folder.is_absolute()) return new_api_error("invalid_settings", std::string(kNotFullPath));
  const std::string channel(common::trim_white_space(channel_arg));
  if (!valid_channel(channel)) return new_api_error("invalid_settings", std::string(kUnknownChannel));

  auto current = copy_locked(state.settings);
  if (!current) return current.error();
  // With the folder unchanged the write test is skipped, so the channel can still be changed while
  // that folder cannot be written to.
  if (!same_folder(folder, current->install_dir)) {
    if (auto writable = check_writable(folder); !writable) return new_api_error("invalid_settings", writable.error());
  }

  for (;;) {
    // The list of previous folders is gone through on the copy, outside the
    // lock; should the settings change meanwhile, the copy is made again.
    Settings next = *current;
    set_install_dir(next, folder);
    next.channel = channel;
    {
      auto guard = state.settings.lock();
      if (!guard) return Rejection{std::string(state.settings.name())};
      // The slot is looked at again: an update that started meanwhile works
      // with the settings it copied, and they must not change under it.
      auto taken_now = update_slot_taken(state);
      if (!taken_now) return taken_now.error();
      if (*taken_now) return new_api_error("busy", std::string(kBusy));
      if (!unchanged_since_copy(**guard, *current)) {
        *current = **guard;
        // Leaving this pass releases the guard, so the next copy is again prepared outside the
        // lock.
        continue;
      }
      // Memory changes only once the file holds the new settings.
      if (auto saved = save_settings_file(next, state.settings_path); !saved) {
        return new_api_error("invalid_settings", fmt::format(fmt::runtime(kCouldNotSave), saved.error()));
      }
      **guard = next;
    }
    // next equals what was just written to the file and to memory, so the reply needs no second
    // lock.
    return settings_reply(next);
  }
}

Answer pick_install_dir(App& app, void* window, const std::string& current) {
  FolderPick pick{std::string(kPickerTitle), window, platform::existing_start_folder(current)};
  const auto chosen = app.handle->pick_folder(pick);
  // A picker closed without a choice is a normal outcome: the page gets JSON null and no error.
  if (!chosen || chosen->empty()) return std::string("null");
  // Nothing is saved at this point. The resolved folder only goes back to the page as a JSON
  // string.
  return path_json(resolve_install_dir(*chosen));
}

Answer uninstall_launcher(App& app) {
  AppState& state = *app.state;
  if (state.game_running->load(std::memory_order_relaxed)) {
    return new_api_error("game_running", std::string(kGameRunningLauncher));
  }
  auto taken = update_slot_taken(state);
  if (!taken) return taken.error();
  if (*taken) return new_api_error("busy", std::string(kBusy));
  const auto dir = installed_launcher_dir();
  if (!dir) return new_api_error("no_uninstaller", std::string(kNoUninstaller));
  // The uninstaller is started before the launcher is told to exit. If the start fails, the
  // launcher stays open and the page gets the reason.
  if (auto started = platform::start_detached(*dir / platform::kUninstallerName, {}, false); !started) {
    return new_api_error("uninstall_failed", fmt::format(fmt::runtime(kUninstallerFailed), started.error()));
  }
  app.handle->exit(0);
  return std::string("null");
}

Answer cancel_oauth(App& app) {
  auto guard = app.state->oauth.lock();
  if (!guard) return Rejection{std::string(app.state->oauth.name())};
  // The signal has to be set before the reset below, which drops the record it is reached through.
  // With no sign-in under way there is nothing to signal and the answer is still null.
  if ((*guard)->current) (*guard)->current->cancel.set();
  (*guard)->current.reset();
  return std::string("null");
}

// Unlike cancel_oauth this sets no cancel signal: it only resets the stored sign-up state under
// its lock.
Answer cancel_signup(App& app) {
  auto guard = app.state->signup.lock();
  if (!guard) return Rejection{std::string(app.state->signup.name())};
  (*guard)->reset();
  return std::string("null");
}

}  // namespace zb::app
