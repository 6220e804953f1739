#include "platform/updater.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <mutex>
#include <vector>

#include <fmt/format.h>

#include "common/error_text.hpp"
#include "common/fd_write.hpp"
#include "common/result.hpp"
#include "common/temp_files.hpp"
#include "common/text.hpp"
#include "common/unique_fd.hpp"
#include "common/url.hpp"
#include "platform/known_folders.hpp"
#include "platform/process.hpp"

namespace zb::platform {

namespace {

namespace fs = std::filesystem;

constexpr std::string_view kNoRelease = "Could not fetch a valid release JSON from the remote";
constexpr std::string_view kDownloadStatus = "`Download request failed with status: {}`";
constexpr std::string_view kBadEndpoint = "invalid update endpoint {}: {}";
constexpr std::string_view kBadRunningVersion = "the running launcher's version: {}";
constexpr std::string_view kNoExecutable = "the running launcher's file could not be found";
constexpr std::string_view kFileError = "{} {}: {}";
constexpr std::string_view kNotStarted = "the new launcher was installed but could not be started: {}";
constexpr std::string_view kAlreadyInstalled = "the launcher update is already installed; the launcher is restarting";
// What the kernel adds to /proc/self/exe once the running file was replaced.
constexpr std::string_view kReplacedSuffix = " (deleted)";

constexpr std::string_view kAcceptJson = "application/json";
constexpr std::string_view kAcceptPackage = "application/octet-stream";
constexpr std::string_view kSignatureFilePrefix = "untrusted comment:";
// A description is a few hundred bytes; anything far larger is no description.
constexpr std::uint64_t kMaxDescriptionBytes = 1 << 20;
constexpr std::size_t kTempNameDigits = 8;

// --- files --------------------------------------------------------------------

// One install per process: a second one (a repeated call, or one racing the
// first) would start a second new launcher.
std::mutex g_install_mutex;
bool g_installed = false;

// The path the running launcher was started from, also after another
// launcher instance has put a new file there.
std::optional<fs::path> running_executable() {
  auto path = executable_path();
  if (!path) return path;
  const std::string text = path->string();
  std::error_code ec;
  if (text.ends_with(kReplacedSuffix) && !fs::exists(fs::symlink_status(*path, ec))) {
    return fs::path(text.substr(0, text.size() - kReplacedSuffix.size()));
  }
  return path;
}

std::string file_error(std::string_view action, const fs::path& path, int error_number) {
  return fmt::format(fmt::runtime(kFileError), action, path.string(), common::os_error_text(error_number));
}

// This process's arguments without the program name.
zb::Result<std::vector<std::string>, std::string> own_arguments() {
  const fs::path cmdline = "/proc/self/cmdline";
  common::UniqueFd fd(::open(cmdline.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd.valid()) return std::unexpected(file_error("reading", cmdline, errno));
  std::string bytes;
  char buffer[4096];
  while (true) {
    const ssize_t n = ::read(fd.get(), buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::unexpected(file_error("reading", cmdline, errno));
    if (n == 0) break;
    bytes.append(buffer, static_cast<std::size_t>(n));
  }
  std::vector<std::string> args;
  for (std::size_t start = 0; start < bytes.size();) {
    const auto end = bytes.find('\0', start);
    args.emplace_back(bytes.substr(start, end - start));
    if (end == std::string::npos) break;
    start = end + 1;
  }
  if (!args.empty()) args.erase(args.begin());
  return args;
}

// The updater keeps a replacer of its own instead of the common one: the new
// executable gets exactly 0755 whatever the umask or the old file's mode,
// and its temporary files carry a name of this executable that a later
// check recognises, locked while they are written, so that a sweep by
// another instance never removes one in use.
common::TempPattern temp_pattern(const fs::path& target) {
  return {fmt::format(".{}.update-", target.filename().string()), kTempNameDigits, ""};
}

fs::path folder_of(const fs::path& target) {
  const fs::path folder = target.parent_path();
  return folder.empty() ? fs::path(".") : folder;
}

// Removes the temporary files that earlier attempts left beside `target`
// when killed: only regular files of this executable's pattern, never
// through a link, and none that a running attempt holds locked.
void remove_leftover_temporaries(const fs::path& target) {
  common::UniqueFd dir(::open(folder_of(target).c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (dir.valid()) common::remove_unheld_temps(dir.get(), temp_pattern(target));
}

// Removes the temporary file unless it was renamed into place.
class TempFile {
 public:
  TempFile() = default;
  TempFile(const TempFile&) = delete;
  TempFile& operator=(const TempFile&) = delete;
  ~TempFile() {
    if (!path_.empty()) ::unlink(path_.c_str());
  }
  // A fresh file beside `target`, never one that was there before, locked
  // (where the file system takes locks) for as long as the descriptor is open.
  zb::Result<common::UniqueFd, std::string> create(const fs::path& target) {
    const fs::path folder = folder_of(target);
    common::UniqueFd dir(::open(folder.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    if (!dir.valid()) return std::unexpected(file_error("creating", folder, errno));
    auto made = common::make_locked_temp(dir.get(), temp_pattern(target), 0755);
    if (!made) return std::unexpected(file_error("creating", folder, made.error()));
    path_ = target.parent_path() / made->name;
    return std::move(made->fd);
  }
  const fs::path& path() const { return path_; }
  void keep() { path_.clear(); }

 private:
  fs::path path_;
};

// The file an install replaces and starts.
std::optional<fs::path> replace_target(const SelfUpdateConfig& config) {
  if (!config.executable) return running_executable();
  // A link is followed: the file it names is the one to replace.
  std::error_code ec;
  fs::path target = fs::weakly_canonical(*config.executable, ec);
  if (ec) return *config.executable;
  return target;
}

}  // namespace

zb::Result<Updater, std::string> Updater::create(SelfUpdateConfig config) {
  auto key = common::decode_encoded_public_key_file(config.pubkey);
  if (!key) return std::unexpected(std::string(common::error_text(key.error())));
  if (auto version = check_semantic_version(config.current_version); !version) {
    return std::unexpected(fmt::format(fmt::runtime(kBadRunningVersion), version.error()));
  }
  if (auto endpoint = common::Url::parse(config.endpoint); !endpoint) {
    return std::unexpected(fmt::format(fmt::runtime(kBadEndpoint), config.endpoint, endpoint.error().text()));
  }
  auto http = common::build_http_client(config.user_agent, config.http_options);
  if (!http) return std::unexpected(common::display_with_causes(http.error()));
  return Updater(std::move(config), *key, std::move(*http));
}

zb::Result<std::optional<LauncherRelease>, std::string> Updater::check() const {
  if (const auto target = replace_target(config_)) remove_leftover_temporaries(*target);
  common::HttpRequest request;
  request.url = config_.endpoint;
  request.headers.emplace_back("Accept", kAcceptJson);
  auto answer = http_.fetch(request, kMaxDescriptionBytes);
  if (!answer) {
    if (const auto* error = std::get_if<common::HttpError>(&answer.error())) {
      return std::unexpected(common::display_with_causes(*error));
    }
    return std::unexpected(std::string(kNoRelease));
  }
  const auto status = answer->head.status;
  if (status == 204) return std::optional<LauncherRelease>();  // nothing published
  if (status < 200 || status > 299) return std::unexpected(std::string(kNoRelease));
  auto release = read_release_description(answer->body);
  if (!release) return std::unexpected(std::move(release.error()));
  auto newer = is_newer_version(release->version, config_.current_version);
  if (!newer) return std::unexpected(std::move(newer.error()));
  if (!*newer) return std::optional<LauncherRelease>();
  return std::optional<LauncherRelease>(std::move(*release));
}

zb::Result<std::string, std::string> Updater::download(const LauncherRelease& release) const {
  common::HttpRequest request;
  request.url = release.url;
  request.headers.emplace_back("Accept", kAcceptPackage);
  // No cancel flag is given, and no limit: neither a cancel nor an over-long
  // body can end the download.
  auto answer = http_.fetch(request, common::kNoBodyLimit, common::FetchBody::of_success_only);
  if (!answer) return std::unexpected(common::display_with_causes(std::get<common::HttpError>(answer.error())));
  const auto status = answer->head.status;
  if (status < 200 || status > 299) {
    return std::unexpected(fmt::format(fmt::runtime(kDownloadStatus), common::status_text(status)));
  }
  std::string package = std::move(answer->body);
  return package;
}

zb::Result<VerifiedPackage, std::string> Updater::verify(const LauncherRelease& release,
                                                         std::string package) const {
  const auto invalid = [](common::MinisignError e) { return std::unexpected(std::string(common::error_text(e))); };
  // The signature file's own text, or that text in base64.
  const std::string_view given = common::trim_white_space(release.signature);
  auto signature = given.starts_with(kSignatureFilePrefix) ? common::decode_signature(given)
                                                          : common::decode_encoded_signature(given);
  if (!signature) return invalid(signature.error());
  if (auto verified = common::verify(key_, *signature, std::string_view(package)); !verified) {
    return invalid(verified.error());
  }
  return VerifiedPackage(std::move(package));
}

zb::Result<void, std::string> Updater::install(const VerifiedPackage& package,
                                               const std::function<void(int exit_code)>& end_process) const {
  const std::optional<fs::path> target = replace_target(config_);
  if (!target) return std::unexpected(std::string(kNoExecutable));
  std::unique_lock once(g_install_mutex);
  if (g_installed) return std::unexpected(std::string(kAlreadyInstalled));
  auto args = own_arguments();
  if (!args) return std::unexpected(std::move(args.error()));

  remove_leftover_temporaries(*target);
  TempFile temp;
  auto fd = temp.create(*target);
  if (!fd) return std::unexpected(std::move(fd.error()));
  // The mode asked of open() went through the umask.
  if (::fchmod(fd->get(), 0755) != 0) return std::unexpected(file_error("writing", temp.path(), errno));
  if (const int err = common::write_all(fd->get(), package.bytes()); err != 0) {
    return std::unexpected(file_error("writing", temp.path(), err));
  }
  if (const int err = common::fsync_retrying(fd->get()); err != 0) {
    return std::unexpected(file_error("syncing", temp.path(), err));
  }
  // The running process keeps the inode it was started from. The lock is
  // held until the file has its final name; the descriptor is closed before
  // the new launcher is started, which a file open for writing cannot be.
  if (::rename(temp.path().c_str(), target->c_str()) != 0) {
    return std::unexpected(file_error("replacing", *target, errno));
  }
  temp.keep();
  fd->reset();
  const fs::path folder = target->parent_path();
  common::UniqueFd dir(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!dir.valid()) return std::unexpected(file_error("syncing", folder, errno));
  if (const int err = common::fsync_retrying(dir.get()); err != 0) {
    return std::unexpected(file_error("syncing", folder, err));
  }

  if (auto started = start_detached(*target, *args, false); !started) {
    return std::unexpected(fmt::format(fmt::runtime(kNotStarted), started.error()));
  }
  g_installed = true;
  once.unlock();
  end_process(0);
  return {};
}

}  // namespace zb::platform
