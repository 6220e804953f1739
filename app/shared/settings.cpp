/*
 * Turns the launcher's settings into JSON and back. Loading goes through read_stored, which caps
 * the read and parses with kStoredReader, then settings_over_defaults, which lays the values found
 * over the defaults. Saving and the page form share write_members, so both put out the same four
 * members in the same order, and both must pass paths_are_text first. Nothing is remembered
 * between calls.
 */
#include "app/shared/settings.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <system_error>
#include <utility>

#include "common/atomic_file.hpp"
#include "common/capped_read.hpp"
#include "common/error_text.hpp"
#include "common/json_record.hpp"
#include "common/result.hpp"
#include "common/text.hpp"

namespace zb::app {

namespace {

namespace json = common::json;

constexpr std::string_view kProductFolder = "Zembrithal";
constexpr std::string_view kGameFolder = "Game";
constexpr std::string_view kDefaultChannel = "live";

// The three texts stay optionals, so settings_over_defaults can tell an absent one and keep its
// default. The folder list has no such state: without its key it is simply empty.
const auto kStoredReader = json::record<Stored>(
    "Stored",                                                                        //
    json::field("api_url", &Stored::api_url, json::optional_string),                 //
    json::field("channel", &Stored::channel, json::optional_string),                 //
    json::field("install_dir", &Stored::install_dir, json::optional_string),         //
    json::field("previous_install_dirs", &Stored::previous_install_dirs, json::string_array).or_default());

// A Linux path may hold bytes that are not UTF-8, which JSON text cannot carry. One bad folder,
// wherever it stands in the list, is enough for false.
bool paths_are_text(const Settings& settings) {
  if (!common::is_valid_utf8(settings.install_dir.native())) return false;
  for (const auto& dir : settings.previous_install_dirs) {
    if (!common::is_valid_utf8(dir)) return false;
  }
  return true;
}

// Room for the pretty layout of the settings, so that the text of a long
// list is not copied again and again as it grows.
std::size_t pretty_size_estimate(const Settings& settings) {
  // The 256 leaves room for braces, keys and indentation. The 8 for each folder is its line's four
  // spaces, two quotes, comma and newline. Escaped characters take more, so this is no upper
  // bound.
  std::size_t size = 256 + settings.api_url.size() + settings.channel.size() + settings.install_dir.native().size();
  for (const auto& dir : settings.previous_install_dirs) size += dir.size() + 8;
  return size;
}

// The four members, the list cut to its first `listed` folders.
// REQUIRES: paths_are_text(settings).
void write_members(const Settings& settings, std::size_t listed, json::Writer& out) {
  out.key("api_url").string(settings.api_url);
  out.key("channel").string(settings.channel);
  out.key("install_dir").string(settings.install_dir.native());
  out.key("previous_install_dirs").begin_array();
  const auto& dirs = settings.previous_install_dirs.items();
  // The smaller bound wins: with `listed` 20, a list of 3 writes 3 folders and a list of 50 writes
  // the first 20.
  for (std::size_t i = 0; i < std::min(listed, dirs.size()); ++i) out.string(dirs[i]);
  out.end_array();
}

// Random temporary names, so that nothing left beside the file can block a
// save; the file at the end of the links is replaced, so a link stays a link.
const common::ReplacePolicy kSettingsReplace{
    .temp_name = {}, .links = common::ReplaceLinks::follow_to_file, .keep_mode = true, .new_mode = 0666};

zb::Result<void, std::string> replace_file(const std::filesystem::path& file, std::string_view bytes) {
  auto replaced = common::replace_file_atomically(file, bytes, kSettingsReplace);
  if (!replaced) {
    const int error = replaced.error().error;
    // kWroteNothing is turned into EIO, so that os_error_text is given a system error number for
    // it too.
    return std::unexpected(common::os_error_text(error == common::kWroteNothing ? EIO : error));
  }
  return {};
}

}  // namespace

std::string default_api_url() { return ZB_DEFAULT_API_URL; }

Settings default_settings(const std::filesystem::path& local_app_data) {
  return Settings{
      .api_url = default_api_url(),
      .channel = std::string(kDefaultChannel),
      .install_dir = local_app_data / kProductFolder / kGameFolder,
      .previous_install_dirs = {},
  };
}

zb::Result<Stored, std::string> deserialize_stored(std::string_view bytes) {
  // Members the reader does not know may nest to any depth.
  auto stored = json::read_document(bytes, kStoredReader, json::SkippedNesting::any);
  if (!stored) return std::unexpected(stored.error().text());
  return std::move(*stored);
}

zb::Result<Stored, StoredFault> read_stored(const std::filesystem::path& file) {
  const auto bytes = common::read_capped_file(file, kMaxSettingsFileSize, common::FinalLink::follow);
  // EFBIG is how the capped read tells of a file over the cap; any other error, a missing file
  // included, becomes unreadable.
  if (!bytes) return std::unexpected(bytes.error() == EFBIG ? StoredFault::too_large : StoredFault::unreadable);
  auto stored = deserialize_stored(*bytes);
  if (!stored) return std::unexpected(StoredFault::invalid);
  return std::move(*stored);
}

bool unchanged_since_copy(const Settings& settings, const Settings& copy) {
  // The paths are compared by native() because path's own == goes by elements and takes "a//b" for
  // "a/b". A list rebuilt with equal folders counts as changed, since is_same_list asks for the
  // same list, not the same contents.
  return settings.api_url == copy.api_url && settings.channel == copy.channel &&
         settings.install_dir.native() == copy.install_dir.native() &&
         settings.previous_install_dirs.is_same_list(copy.previous_install_dirs);
}

Settings settings_over_defaults(zb::Result<Stored, StoredFault> stored, Settings defaults) {
  Settings settings = std::move(defaults);
  // Cleared before the fault is looked at, so folders that came in with `defaults` are dropped on
  // both ways out.
  settings.previous_install_dirs.clear();
  if (!stored) return settings;
  // Each text is taken on its own: a file holding only a channel changes the channel and leaves
  // the default api_url and install_dir.
  if (stored->api_url) settings.api_url = std::move(*stored->api_url);
  if (stored->channel) settings.channel = std::move(*stored->channel);
  if (stored->install_dir) settings.install_dir = std::move(*stored->install_dir);
  // The list the reader made becomes the settings' own, not a copy of it.
  settings.previous_install_dirs = FolderList(std::move(stored->previous_install_dirs));
  return settings;
}

// The kind of fault is lost here; a caller that must tell a missing file from a broken one has to
// call read_stored itself.
Settings load_settings(const std::filesystem::path& file, Settings defaults) {
  return settings_over_defaults(read_stored(file), std::move(defaults));
}

zb::Result<void, std::string> save_settings_file(const Settings& settings, const std::filesystem::path& file) {
  // A bare file name has an empty parent, and there is no folder to create for it. A folder that
  // already exists is no error.
  if (const auto parent = file.parent_path(); !parent.empty()) {
    std::error_code ec;
    std::filesystem::create_directories(parent, ec);
    if (ec) return std::unexpected(common::os_error_text(ec.value()));
  }
  if (!paths_are_text(settings)) return std::unexpected(std::string(kInvalidUtf8Path));
  // stat follows links, as the read does. When it fails, as for a first save, or finds no regular
  // file, the save goes on. A file of exactly 134217728 bytes may still be replaced.
  if (struct stat st {}; ::stat(file.c_str(), &st) == 0 && S_ISREG(st.st_mode) &&
                         static_cast<std::uintmax_t>(st.st_size) > kMaxSettingsFileSize) {
    return std::unexpected(std::string(kSettingsFileTooLarge));
  }
  json::Writer out(json::Layout::pretty);
  out.reserve(pretty_size_estimate(settings));
  out.begin_object();
  write_members(settings, settings.previous_install_dirs.size(), out);
  out.end_object();
  // Measured on the finished text, since the estimate leaves escapes out.
  if (out.text().size() > kMaxSettingsFileSize) return std::unexpected(std::string(kSettingsFileTooLarge));
  return replace_file(file, out.text());
}

zb::Result<void, std::string> serialize_settings(const Settings& settings, json::Writer& out) {
  if (!paths_are_text(settings)) return std::unexpected(std::string(kInvalidUtf8Path));
  out.begin_object();
  write_members(settings, kPreviousDirsShown, out);
  // The length of the full list, so the page can tell that folders were left out: 50 folders give
  // 20 listed and a count of 50.
  out.key("previous_install_dir_count").number(static_cast<std::uint64_t>(settings.previous_install_dirs.size()));
  out.end_object();
  return {};
}

}  // namespace zb::app
