#include "app/shared/settings.hpp"

#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <system_error>
#include <utility>

#include <fmt/format.h>

#include "common/capped_read.hpp"
#include "common/fd_write.hpp"
#include "common/json_record.hpp"
#include "common/text.hpp"
#include "common/unique_fd.hpp"
#include "platform/process.hpp"

namespace zb::app {

namespace {

namespace json = common::json;

constexpr std::string_view kProductFolder = "Zembrithal";
constexpr std::string_view kGameFolder = "Game";
constexpr std::string_view kDefaultChannel = "live";
constexpr std::string_view kTempSuffix = ".tmp";
// Links followed to find the file a write replaces, as the system does.
constexpr int kMaxLinkHops = 40;
constexpr int kTempAttempts = 16;

const auto kStoredReader = json::record<Stored>(
    "Stored",                                                                        //
    json::field("api_url", &Stored::api_url, json::optional_string),                 //
    json::field("channel", &Stored::channel, json::optional_string),                 //
    json::field("install_dir", &Stored::install_dir, json::optional_string),         //
    json::field("previous_install_dirs", &Stored::previous_install_dirs, json::string_array).or_default());

std::string os_error(int error_number) { return platform::os_error_text(error_number); }

bool paths_are_text(const Settings& settings) {
  if (!common::is_valid_utf8(settings.install_dir.native())) return false;
  for (const auto& dir : settings.previous_install_dirs) {
    if (!common::is_valid_utf8(dir.native())) return false;
  }
  return true;
}

// REQUIRES: paths_are_text(settings).
void write_members(const Settings& settings, json::Writer& out) {
  out.begin_object();
  out.key("api_url").string(settings.api_url);
  out.key("channel").string(settings.channel);
  out.key("install_dir").string(settings.install_dir.native());
  out.key("previous_install_dirs").begin_array();
  for (const auto& dir : settings.previous_install_dirs) out.string(dir.native());
  out.end_array();
  out.end_object();
}

// Removes the temporary file of a write that did not reach the rename.
class TempFile {
 public:
  TempFile(int dir, std::string name) : dir_(dir), name_(std::move(name)) {}
  TempFile(const TempFile&) = delete;
  TempFile& operator=(const TempFile&) = delete;
  ~TempFile() {
    if (!kept_) (void)::unlinkat(dir_, name_.c_str(), 0);
  }
  void keep() { kept_ = true; }

 private:
  int dir_;
  std::string name_;
  bool kept_ = false;
};

// The file a write replaces: the end of the chain of links when that is a
// regular file or nothing yet, so that a link stays a link; the named entry
// itself when the chain ends in anything else (a device, a pipe), so that
// nothing but a file is ever replaced outside our own folder.
std::expected<std::filesystem::path, int> write_target(const std::filesystem::path& file) {
  std::filesystem::path current = file;
  for (int hops = 0; hops <= kMaxLinkHops; ++hops) {
    struct stat st {};
    if (::lstat(current.c_str(), &st) != 0) {
      if (errno == ENOENT) return current;
      return std::unexpected(errno);
    }
    if (S_ISREG(st.st_mode)) return current;
    if (!S_ISLNK(st.st_mode)) return file;
    std::string target(static_cast<std::size_t>(st.st_size > 0 ? st.st_size : 255) + 1, '\0');
    const ssize_t n = ::readlink(current.c_str(), target.data(), target.size());
    if (n < 0) return std::unexpected(errno);
    // A link that grew since the lstat is read again on the next round.
    if (static_cast<std::size_t>(n) == target.size()) continue;
    target.resize(static_cast<std::size_t>(n));
    const std::filesystem::path next(target);
    current = next.is_absolute() ? next : current.parent_path() / next;
  }
  return std::unexpected(ELOOP);
}

// A name beside the file that nothing else uses: <file>.<16 hex digits>.tmp,
// random, so that no left-over entry can stand in the way for long.
std::string temp_name_for(std::string_view name) {
  std::uint64_t bits = 0;
  if (::getrandom(&bits, sizeof bits, GRND_NONBLOCK) != static_cast<ssize_t>(sizeof bits)) {
    static std::atomic<std::uint64_t> counter{0};
    bits = static_cast<std::uint64_t>(std::chrono::steady_clock::now().time_since_epoch().count()) ^
           (counter.fetch_add(1) << 48) ^ static_cast<std::uint64_t>(::getpid());
  }
  return fmt::format("{}.{:016x}{}", name, bits, kTempSuffix);
}

// Writes `bytes` to a temporary file beside the file that `file` names
// (through its links), flushes it and renames it over that file: a reader
// sees the old bytes or the new ones. The file keeps its mode; a new one
// gets the usual mode for new files.
std::expected<void, std::string> replace_file(const std::filesystem::path& file, std::string_view bytes) {
  const auto target = write_target(file);
  if (!target) return std::unexpected(os_error(target.error()));
  auto folder = target->parent_path();
  if (folder.empty()) folder = ".";
  const std::string name = target->filename().native();

  common::UniqueFd dir(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!dir.valid()) return std::unexpected(os_error(errno));
  std::optional<mode_t> kept_mode;
  if (struct stat st {}; ::fstatat(dir.get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(st.st_mode)) {
    kept_mode = st.st_mode & 07777;
  }

  std::string temp_name;
  common::UniqueFd out;
  for (int attempt = 0; attempt < kTempAttempts && !out.valid(); ++attempt) {
    temp_name = temp_name_for(name);
    out = common::UniqueFd(
        ::openat(dir.get(), temp_name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666));
    if (!out.valid() && errno != EEXIST) return std::unexpected(os_error(errno));
  }
  if (!out.valid()) return std::unexpected(os_error(EEXIST));
  TempFile temp(dir.get(), temp_name);

  if (kept_mode && ::fchmod(out.get(), *kept_mode) != 0) return std::unexpected(os_error(errno));
  if (const int err = common::write_all(out.get(), bytes); err != 0) return std::unexpected(os_error(err));
  if (const int err = common::fsync_retrying(out.get()); err != 0) return std::unexpected(os_error(err));
  if (::close(out.release()) != 0) return std::unexpected(os_error(errno));
  if (::renameat(dir.get(), temp_name.c_str(), dir.get(), name.c_str()) != 0) {
    return std::unexpected(os_error(errno));
  }
  temp.keep();

  // The new file is in place; flushing the folder makes the rename itself
  // survive a crash. A failed flush does not undo the replacement, so it is
  // not reported as a failed save.
  (void)common::fsync_retrying(dir.get());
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

std::expected<Stored, std::string> deserialize_stored(std::string_view bytes) {
  // Members the reader does not know may nest to any depth.
  auto stored = json::read_document(bytes, kStoredReader, json::SkippedNesting::any);
  if (!stored) return std::unexpected(stored.error().text());
  return std::move(*stored);
}

std::optional<Stored> read_stored(const std::filesystem::path& file) {
  const auto bytes = common::read_capped_file(file, kMaxSettingsFileSize, common::FinalLink::follow);
  if (!bytes) return std::nullopt;
  auto stored = deserialize_stored(*bytes);
  if (!stored) return std::nullopt;
  return std::move(*stored);
}

Settings load_settings(const std::filesystem::path& file, Settings defaults) {
  defaults.previous_install_dirs.clear();
  auto stored = read_stored(file);
  if (!stored) return defaults;

  Settings settings = std::move(defaults);
  if (stored->api_url) settings.api_url = std::move(*stored->api_url);
  if (stored->channel) settings.channel = std::move(*stored->channel);
  if (stored->install_dir) settings.install_dir = std::move(*stored->install_dir);
  settings.previous_install_dirs.reserve(stored->previous_install_dirs.size());
  for (auto& dir : stored->previous_install_dirs) settings.previous_install_dirs.emplace_back(std::move(dir));
  return settings;
}

std::expected<void, std::string> save_settings_file(const Settings& settings, const std::filesystem::path& file) {
  if (const auto parent = file.parent_path(); !parent.empty()) {
    std::error_code ec;
    std::filesystem::create_directories(parent, ec);
    if (ec) return std::unexpected(os_error(ec.value()));
  }
  if (!paths_are_text(settings)) return std::unexpected(std::string(kInvalidUtf8Path));
  json::Writer out(json::Layout::pretty);
  write_members(settings, out);
  return replace_file(file, out.text());
}

std::expected<void, std::string> serialize_settings(const Settings& settings, json::Writer& out) {
  if (!paths_are_text(settings)) return std::unexpected(std::string(kInvalidUtf8Path));
  write_members(settings, out);
  return {};
}

}  // namespace zb::app
