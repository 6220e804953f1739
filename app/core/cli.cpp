#include "app/core/cli.hpp"

#include <algorithm>
#include <cstdlib>
#include <filesystem>

#include <fmt/format.h>

#include "app/account/remembered.hpp"
#include "app/game/uninstall_folders.hpp"
#include "app/shared/install_dirs.hpp"
#include "app/shared/session.hpp"
#include "app/shared/settings.hpp"
#include "common/error_line.hpp"

namespace zb::app {

namespace {

constexpr std::string_view kForgetLogin = "--forget-login";
constexpr std::string_view kUninstallGame = "--uninstall-game";
constexpr std::string_view kNeedFolders = "APPDATA and LOCALAPPDATA must be set";
constexpr std::string_view kRemoved = "removed {} game files";
constexpr std::string_view kAppIdentifier = "net.zembrithal.launcher";
constexpr std::string_view kSettingsFileName = "settings.json";
constexpr std::string_view kSettingsTooLarge =
    "Could not read the settings file {}: it is larger than {} MiB, so the install folders are unknown; nothing was "
    "uninstalled";

// A failed write to standard error changes nothing.
void print_error_line(std::string_view text) { common::write_error_line(text); }

std::optional<std::filesystem::path> env_folder(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr || *value == '\0') return std::nullopt;
  return std::filesystem::path(value);
}

int uninstall_mode() {
  const auto roaming = env_folder("APPDATA");
  const auto local = env_folder("LOCALAPPDATA");
  if (!roaming || !local) {
    print_error_line(kNeedFolders);
    return 1;
  }
  const auto settings_path = *roaming / kAppIdentifier / kSettingsFileName;
  // The defaults stand in for a missing or damaged file, but not for one too
  // large to read: that may list folders the defaults do not.
  auto stored = read_stored(settings_path);
  if (!stored && stored.error() == StoredFault::too_large) {
    print_error_line(fmt::format(fmt::runtime(kSettingsTooLarge), settings_path.string(), kMaxSettingsFileSize >> 20));
    return 1;
  }
  FoldersUninstalled done =
      uninstall_folders(all_install_dirs(settings_over_defaults(std::move(stored), default_settings(*local))));

  // Read again: another launcher may have saved meanwhile. Only forget; never
  // create the file, never change install_dir.
  Settings again = load_settings(settings_path, default_settings(*local));
  std::error_code ec;
  if (forget_install_dirs(again, done.processed) && std::filesystem::is_regular_file(settings_path, ec)) {
    static_cast<void>(save_settings_file(again, settings_path));
  }
  if (!done.outcome) {
    print_error_line(done.outcome.error());
    return 1;
  }
  print_error_line(fmt::format(fmt::runtime(kRemoved), done.outcome->files_removed));
  return 0;
}

}  // namespace

std::optional<int> run_command_line(const std::vector<std::string>& args) {
  if (args.empty()) return std::nullopt;
  const auto has = [&](std::string_view option) { return std::find(args.begin(), args.end(), option) != args.end(); };
  const bool uninstall = has(kUninstallGame);
  if (has(kForgetLogin)) {
    // The Secret Service is the process's credential store; nothing to select.
    forget_remembered(kCredentialService);
    if (!uninstall) return 0;
  }
  if (!uninstall) return std::nullopt;
  return uninstall_mode();
}

}  // namespace zb::app
