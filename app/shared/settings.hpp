#pragma once
// The launcher's own settings: the Settings record in memory, the file
// settings.json (its reading rules, defaults and byte-exact layout) and the
// compact form sent to the page.
// Guarantees: a file is either read whole or not at all (one bad byte and
// every value is the default); the file is replaced atomically, so after a
// crash it holds either the old or the new settings, never a mix.
#include <cstddef>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/shared/folder_list.hpp"
#include "common/json_writer.hpp"
#include "common/result.hpp"

namespace zb::app {

// The text of every failure to write a path that is not valid UTF-8.
inline constexpr std::string_view kInvalidUtf8Path = "path contains invalid UTF-8 characters";

// A copy is cheap however long the list of previous folders: copies share
// it until one of them gets a new list.
struct Settings {
  std::string api_url;
  std::string channel;
  std::filesystem::path install_dir;
  FolderList previous_install_dirs;

  bool operator==(const Settings&) const = default;
};

// Whether `settings` still hold what `copy` was copied from: equal values and
// the very same list of previous folders, told without comparing the list.
bool unchanged_since_copy(const Settings& settings, const Settings& copy);

// The file form: every key optional; null counts as absent for the texts.
struct Stored {
  std::optional<std::string> api_url;
  std::optional<std::string> channel;
  std::optional<std::string> install_dir;
  std::vector<std::string> previous_install_dirs;

  bool operator==(const Stored&) const = default;
};

// The built-in account-service base URL (a build setting; https, path /api/v1).
std::string default_api_url();

// api_url the built-in one, channel "live", install_dir
// <local_app_data>/Zembrithal/Game, no previous folders.
Settings default_settings(const std::filesystem::path& local_app_data);

// The reading rules of the file form; the error text is never shown.
zb::Result<Stored, std::string> deserialize_stored(std::string_view bytes);

// The most a settings file is read of, so that a sparse or endless file
// cannot exhaust memory. Far above any real list of folders; a larger file
// is not read, and never replaced either: it may still be the player's.
inline constexpr std::size_t kMaxSettingsFileSize = std::size_t{128} << 20;

enum class StoredFault {
  unreadable,  // missing, not a regular file, or a failed read
  invalid,     // bytes that break the reading rules
  too_large,   // a regular file over kMaxSettingsFileSize
};

// The stored form in the file. Only a regular file of at most
// kMaxSettingsFileSize bytes is read (links followed); the open never waits,
// so a pipe or a device in its place is unreadable.
zb::Result<Stored, StoredFault> read_stored(const std::filesystem::path& file);

// What read_stored gave, over the defaults; a failed read leaves the
// defaults with no previous folders.
Settings settings_over_defaults(zb::Result<Stored, StoredFault> stored, Settings defaults);

// read_stored, then settings_over_defaults. Never fails.
Settings load_settings(const std::filesystem::path& file, Settings defaults);

// The text of a save that would replace a file too large to be read.
inline constexpr std::string_view kSettingsFileTooLarge = "the settings file is larger than 128 MiB; it is kept as it is";
static_assert(kMaxSettingsFileSize == std::size_t{128} << 20, "kSettingsFileTooLarge names the cap");

// Creates the folder, then replaces the file atomically with the two-space
// indented layout. The file replaced is the one `file` names through its
// links (a link stays a link), or `file` itself when the links end in
// anything but a regular file. The bytes go to a temporary file beside it,
// under a random name of its own made with O_EXCL (so nothing left behind
// can block a save) and removed on any failure; they get the mode of the
// file they replace (a new file the usual mode), are flushed to disk and
// renamed over the file, and the folder is flushed. On failure the old file
// is as it was. A file (links followed) too large for read_stored is never
// replaced, and nothing larger than it would read back is written: both
// fail with kSettingsFileTooLarge. The error is a text for the player: the
// operating system's message with " (os error N)", kInvalidUtf8Path or
// kSettingsFileTooLarge.
zb::Result<void, std::string> save_settings_file(const Settings& settings, const std::filesystem::path& file);

// How many previous folders the page form lists. The page shows no more, and
// a list of any length costs the window no more than this.
inline constexpr std::size_t kPreviousDirsShown = 20;

// Appends {"api_url","channel","install_dir","previous_install_dirs",
// "previous_install_dir_count"} as the next value of `out`: the list holds the
// first kPreviousDirsShown previous folders, the count all of them.
// kInvalidUtf8Path when any path is not valid UTF-8, listed or not (then
// nothing usable was written).
zb::Result<void, std::string> serialize_settings(const Settings& settings, common::json::Writer& out);

}  // namespace zb::app
