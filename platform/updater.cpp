#include "platform/updater.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <mutex>
#include <vector>

#include <fmt/format.h>

#include "common/fd_write.hpp"
#include "common/json_reader.hpp"
#include "common/json_value.hpp"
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
namespace json = common::json;

constexpr std::string_view kNoRelease = "Could not fetch a valid release JSON from the remote";
constexpr std::string_view kUnreadable = "the release JSON could not be read: {}";
constexpr std::string_view kNoPlatform = "the platform `{}` was not found in the response `platforms` object";
constexpr std::string_view kFieldNotSet = "the `{}` field was not set on the updater response";
constexpr std::string_view kInvalidValue = "invalid value for `{}`: {}";
constexpr std::string_view kDownloadStatus = "`Download request failed with status: {}`";
constexpr std::string_view kNotAVersion = "\"{}\" is not a semantic version such as 1.2.3";
constexpr std::string_view kNotADateTime = "expected an RFC 3339 date and time such as 2025-10-14T10:00:00Z";
constexpr std::string_view kOutOfRange = "the {} is out of range";
constexpr std::string_view kExpectedText = "expected a text";
constexpr std::string_view kExpectedObject = "expected an object";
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

#if defined(__x86_64__)
constexpr std::string_view kPlatformKey = "linux-x86_64";
#elif defined(__aarch64__)
constexpr std::string_view kPlatformKey = "linux-aarch64";
#else
constexpr std::string_view kPlatformKey = "linux-unknown";
#endif

// --- versions ---------------------------------------------------------------

struct SemVer {
  std::uint64_t major = 0, minor = 0, patch = 0;
  std::vector<std::string_view> pre;  // empty: a release
};

bool is_digits(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

bool is_identifier(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s) {
    const bool ok = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-';
    if (!ok) return false;
  }
  return true;
}

std::vector<std::string_view> split(std::string_view s, char sep) {
  std::vector<std::string_view> parts;
  while (true) {
    const auto at = s.find(sep);
    parts.push_back(s.substr(0, at));
    if (at == std::string_view::npos) return parts;
    s.remove_prefix(at + 1);
  }
}

std::optional<std::uint64_t> number(std::string_view s) {
  if (!is_digits(s) || (s.size() > 1 && s.front() == '0')) return std::nullopt;
  std::uint64_t n = 0;
  for (char c : s) {
    const auto d = static_cast<std::uint64_t>(c - '0');
    if (n > (UINT64_MAX - d) / 10) return std::nullopt;
    n = n * 10 + d;
  }
  return n;
}

std::optional<SemVer> parse_semver(std::string_view text) {
  if (text.starts_with('v')) text.remove_prefix(1);
  if (const auto plus = text.find('+'); plus != std::string_view::npos) {
    for (auto id : split(text.substr(plus + 1), '.')) {
      if (!is_identifier(id)) return std::nullopt;
    }
    text = text.substr(0, plus);
  }
  SemVer v;
  if (const auto dash = text.find('-'); dash != std::string_view::npos) {
    for (auto id : split(text.substr(dash + 1), '.')) {
      if (!is_identifier(id) || (is_digits(id) && id.size() > 1 && id.front() == '0')) return std::nullopt;
      v.pre.push_back(id);
    }
    text = text.substr(0, dash);
  }
  const auto core = split(text, '.');
  if (core.size() != 3) return std::nullopt;
  const auto major = number(core[0]), minor = number(core[1]), patch = number(core[2]);
  if (!major || !minor || !patch) return std::nullopt;
  v.major = *major, v.minor = *minor, v.patch = *patch;
  return v;
}

int compare_identifiers(std::string_view a, std::string_view b) {
  const bool a_num = is_digits(a), b_num = is_digits(b);
  if (a_num != b_num) return a_num ? -1 : 1;  // numeric identifiers sort first
  if (a_num && a.size() != b.size()) return a.size() < b.size() ? -1 : 1;  // no leading zeros
  return a.compare(b) < 0 ? -1 : (a == b ? 0 : 1);
}

int compare(const SemVer& a, const SemVer& b) {
  if (a.major != b.major) return a.major < b.major ? -1 : 1;
  if (a.minor != b.minor) return a.minor < b.minor ? -1 : 1;
  if (a.patch != b.patch) return a.patch < b.patch ? -1 : 1;
  if (a.pre.empty() != b.pre.empty()) return a.pre.empty() ? 1 : -1;
  for (std::size_t i = 0; i < a.pre.size() && i < b.pre.size(); ++i) {
    if (const int c = compare_identifiers(a.pre[i], b.pre[i]); c != 0) return c;
  }
  if (a.pre.size() == b.pre.size()) return 0;
  return a.pre.size() < b.pre.size() ? -1 : 1;
}

// --- the description ----------------------------------------------------------

std::optional<unsigned> two_or_four_digits(std::string_view t, std::size_t pos, std::size_t count) {
  if (pos + count > t.size()) return std::nullopt;
  unsigned n = 0;
  for (std::size_t i = pos; i < pos + count; ++i) {
    if (t[i] < '0' || t[i] > '9') return std::nullopt;
    n = n * 10 + static_cast<unsigned>(t[i] - '0');
  }
  return n;
}

unsigned days_in_month(unsigned year, unsigned month) {
  static constexpr unsigned kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  const bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
  return month == 2 && leap ? 29 : kDays[month - 1];
}

// The reason `t` is no RFC 3339 date-time, or none.
std::optional<std::string> date_time_fault(std::string_view t) {
  const auto at = [&](std::size_t pos, char c) { return pos < t.size() && t[pos] == c; };
  const auto year = two_or_four_digits(t, 0, 4), month = two_or_four_digits(t, 5, 2),
             day = two_or_four_digits(t, 8, 2), hour = two_or_four_digits(t, 11, 2),
             minute = two_or_four_digits(t, 14, 2), second = two_or_four_digits(t, 17, 2);
  if (!year || !month || !day || !hour || !minute || !second || !at(4, '-') || !at(7, '-') ||
      !(at(10, 'T') || at(10, 't')) || !at(13, ':') || !at(16, ':')) {
    return std::string(kNotADateTime);
  }
  std::size_t pos = 19;
  if (at(pos, '.')) {
    const std::size_t first = ++pos;
    while (pos < t.size() && t[pos] >= '0' && t[pos] <= '9') ++pos;
    if (pos == first) return std::string(kNotADateTime);
  }
  std::optional<unsigned> offset_hour = 0, offset_minute = 0;
  if (at(pos, 'Z') || at(pos, 'z')) {
    ++pos;
  } else if (at(pos, '+') || at(pos, '-')) {
    offset_hour = two_or_four_digits(t, pos + 1, 2);
    offset_minute = two_or_four_digits(t, pos + 4, 2);
    if (!offset_hour || !offset_minute || !at(pos + 3, ':')) return std::string(kNotADateTime);
    pos += 6;
  } else {
    return std::string(kNotADateTime);
  }
  if (pos != t.size()) return std::string(kNotADateTime);
  const auto out_of_range = [](std::string_view what) { return fmt::format(fmt::runtime(kOutOfRange), what); };
  if (*month < 1 || *month > 12) return out_of_range("month");
  if (*day < 1 || *day > days_in_month(*year, *month)) return out_of_range("day");
  if (*hour > 23) return out_of_range("hour");
  if (*minute > 59) return out_of_range("minute");
  if (*second > 60) return out_of_range("second");  // 60: a leap second
  if (*offset_hour > 23 || *offset_minute > 59) return out_of_range("offset");
  return std::nullopt;
}

std::string invalid_value(std::string_view field, std::string_view reason) {
  return fmt::format(fmt::runtime(kInvalidValue), field, reason);
}

// A text member: none when absent or null.
zb::Result<std::optional<std::string>, std::string> optional_text(const json::Value& object,
                                                                  std::string_view key) {
  const json::Value* v = object.find(key);
  if (v == nullptr || v->is_null()) return std::optional<std::string>();
  if (!v->is_string()) return std::unexpected(invalid_value(key, kExpectedText));
  return std::optional<std::string>(*v->as_string());
}

zb::Result<std::string, std::string> required_text(const json::Value& object, std::string_view key) {
  auto text = optional_text(object, key);
  if (!text) return std::unexpected(std::move(text.error()));
  if (!*text) return std::unexpected(fmt::format(fmt::runtime(kFieldNotSet), key));
  return std::move(**text);
}

// Standard base64 with padding, as release publishers write a signature.
std::optional<std::string> decode_base64(std::string_view text) {
  if (text.size() % 4 != 0) return std::nullopt;
  std::string out;
  std::uint32_t bits = 0;
  int count = 0;
  std::size_t padding = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '=') {
      if (i + 2 < text.size()) return std::nullopt;
      ++padding;
      continue;
    }
    if (padding > 0) return std::nullopt;
    int v;
    if (c >= 'A' && c <= 'Z') {
      v = c - 'A';
    } else if (c >= 'a' && c <= 'z') {
      v = c - 'a' + 26;
    } else if (c >= '0' && c <= '9') {
      v = c - '0' + 52;
    } else if (c == '+') {
      v = 62;
    } else if (c == '/') {
      v = 63;
    } else {
      return std::nullopt;
    }
    bits = (bits << 6) | static_cast<std::uint32_t>(v);
    count += 6;
    if (count >= 8) {
      count -= 8;
      out += static_cast<char>((bits >> count) & 0xFF);
    }
  }
  return out;
}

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
  return fmt::format(fmt::runtime(kFileError), action, path.string(), os_error_text(error_number));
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
  // for as long as the descriptor is open.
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

std::string_view update_platform_key() { return kPlatformKey; }

zb::Result<bool, std::string> is_newer_version(std::string_view announced, std::string_view running) {
  const auto a = parse_semver(announced);
  if (!a) return std::unexpected(fmt::format(fmt::runtime(kNotAVersion), announced));
  const auto r = parse_semver(running);
  if (!r) return std::unexpected(fmt::format(fmt::runtime(kNotAVersion), running));
  return compare(*a, *r) > 0;
}

zb::Result<LauncherRelease, std::string> read_release_description(std::string_view text) {
  auto doc = json::parse(text, json::DuplicateKeys::error);
  if (!doc) return std::unexpected(fmt::format(fmt::runtime(kUnreadable), doc.error().text()));
  if (!doc->is_object()) return std::unexpected(fmt::format(fmt::runtime(kUnreadable), kExpectedObject));

  LauncherRelease release;
  auto version = required_text(*doc, "version");
  if (!version) return std::unexpected(std::move(version.error()));
  if (!parse_semver(*version)) {
    return std::unexpected(invalid_value("version", fmt::format(fmt::runtime(kNotAVersion), *version)));
  }
  release.version = std::move(*version);

  auto notes = optional_text(*doc, "notes");
  if (!notes) return std::unexpected(std::move(notes.error()));
  release.notes = std::move(*notes);

  auto pub_date = optional_text(*doc, "pub_date");
  if (!pub_date) return std::unexpected(std::move(pub_date.error()));
  if (*pub_date) {
    if (auto fault = date_time_fault(**pub_date)) return std::unexpected(invalid_value("pub_date", *fault));
  }
  release.pub_date = std::move(*pub_date);

  // The package of this platform, or the one package for all.
  const json::Value* source = &*doc;
  if (const json::Value* platforms = doc->find("platforms"); platforms != nullptr && !platforms->is_null()) {
    if (!platforms->is_object()) return std::unexpected(invalid_value("platforms", kExpectedObject));
    source = platforms->find(kPlatformKey);
    if (source == nullptr) return std::unexpected(fmt::format(fmt::runtime(kNoPlatform), kPlatformKey));
    if (!source->is_object()) {
      return std::unexpected(invalid_value(fmt::format("platforms.{}", kPlatformKey), kExpectedObject));
    }
  }
  auto url = required_text(*source, "url");
  if (!url) return std::unexpected(std::move(url.error()));
  if (auto parsed = common::Url::parse(*url); !parsed) return std::unexpected(invalid_value("url", parsed.error().text()));
  release.url = std::move(*url);
  auto signature = required_text(*source, "signature");
  if (!signature) return std::unexpected(std::move(signature.error()));
  release.signature = std::move(*signature);
  return release;
}

zb::Result<Updater, std::string> Updater::create(SelfUpdateConfig config) {
  auto key = common::decode_encoded_public_key_file(config.pubkey);
  if (!key) return std::unexpected(std::string(common::error_text(key.error())));
  if (!parse_semver(config.current_version)) {
    return std::unexpected(fmt::format(fmt::runtime(kBadRunningVersion),
                                       fmt::format(fmt::runtime(kNotAVersion), config.current_version)));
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
  std::uint16_t status = 0;
  std::string package;
  common::HttpHandlers handlers;
  handlers.on_head = [&](const common::HttpHead& head) {
    status = head.status;
    return status >= 200 && status <= 299 ? common::Flow::proceed : common::Flow::stop;
  };
  handlers.on_body = [&](std::span<const std::byte> piece) {
    package.append(reinterpret_cast<const char*>(piece.data()), piece.size());
    return common::Flow::proceed;
  };
  const auto outcome = http_.send(request, handlers);
  if (!outcome) return std::unexpected(common::display_with_causes(outcome.error()));
  if (status < 200 || status > 299) {
    return std::unexpected(fmt::format(fmt::runtime(kDownloadStatus), common::status_text(status)));
  }
  return package;
}

zb::Result<VerifiedPackage, std::string> Updater::verify(const LauncherRelease& release,
                                                         std::string package) const {
  const auto invalid = [](common::MinisignError e) { return std::unexpected(std::string(common::error_text(e))); };
  // The signature file's own text, or that text in base64.
  const std::string_view given = common::trim_white_space(release.signature);
  std::string text;
  if (given.starts_with(kSignatureFilePrefix)) {
    text = given;
  } else {
    auto decoded = decode_base64(given);
    if (!decoded) return invalid(common::MinisignError::InvalidEncoding);
    text = std::move(*decoded);
  }
  auto signature = common::decode_signature(text);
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
