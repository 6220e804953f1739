#pragma once
// The folders and files the launcher finds on the system: the per-user
// application-data folders (XDG base directories in place of the Windows
// known folders), the running executable, and the uninstaller's name.
#include <filesystem>
#include <optional>
#include <string_view>

namespace zb::platform {

// The uninstaller that the installer leaves beside the executable.
inline constexpr std::string_view kUninstallerName = "uninstall";

// $XDG_CONFIG_HOME when it is an absolute path, else $HOME/.config (HOME
// from the environment when absolute, else the password database's home of
// the real user); none when neither gives an absolute path. An empty or
// relative variable counts as unset.
std::optional<std::filesystem::path> roaming_app_data_dir();

// $XDG_DATA_HOME when absolute, else $HOME/.local/share; none when neither.
std::optional<std::filesystem::path> local_app_data_dir();

// The running executable (/proc/self/exe resolved); none when unknown.
std::optional<std::filesystem::path> executable_path();

}  // namespace zb::platform
