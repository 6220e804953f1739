#include "app/shared/install_dirs.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <deque>
#include <optional>
#include <string>
#include <system_error>
#include <unordered_set>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "common/error_text.hpp"
#include "common/result.hpp"
#include "common/unique_fd.hpp"
#include "platform/known_folders.hpp"
#include "zb-patch/error.hpp"
#include "zb-patch/layout.hpp"

namespace zb::app {

namespace {

constexpr std::string_view kCantWriteMessage =
    "The launcher can't write to {}. Pick a folder you own, for example in your user folder or on another drive.";
constexpr std::string_view kCantInstallMessage = "Can't install to {}: {}";

// The final name of a path; none for the root, an empty path, a lone "."
// and a path whose last part is "..".
std::optional<std::string> last_name(std::string_view path) {
  const std::string key = folder_key(path);
  const auto slash = key.rfind('/');
  std::string name = slash == std::string::npos ? key : key.substr(slash + 1);
  if (name.empty() || name == "." || name == "..") return std::nullopt;
  return name;
}

bool is_permission_error(int error_number) {
  // A read-only file system is this system's way of saying "not yours to write".
  return error_number == EACCES || error_number == EPERM || error_number == EROFS;
}

std::string write_test_message(const std::filesystem::path& folder, int error_number) {
  const std::string shown = patch::display_path(folder);
  if (is_permission_error(error_number)) return fmt::format(fmt::runtime(kCantWriteMessage), shown);
  return fmt::format(fmt::runtime(kCantInstallMessage), shown, common::os_error_text(error_number));
}

// Whether the folder holds at least one entry; none when it cannot be listed.
// An error while reading counts as an entry.
std::optional<bool> has_entries(const std::filesystem::path& folder) {
  common::UniqueFd fd(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!fd.valid()) return std::nullopt;
  DIR* dir = ::fdopendir(fd.get());
  if (dir == nullptr) return std::nullopt;
  fd.release();
  struct DirCloser {
    DIR* dir;
    ~DirCloser() { ::closedir(dir); }
  } closer{dir};
  while (true) {
    errno = 0;
    const dirent* entry = ::readdir(dir);
    if (entry == nullptr) return errno != 0;
    const std::string_view name = entry->d_name;
    if (name != "." && name != "..") return true;
  }
}

}  // namespace

std::string folder_key(std::string_view path) {
  const bool rooted = !path.empty() && path.front() == '/';
  std::string key;
  key.reserve(path.size());
  if (rooted) key = "/";
  bool first = true;
  std::size_t pos = 0;
  while (pos <= path.size()) {
    const std::size_t end = std::min(path.find('/', pos), path.size());
    const std::string_view name = path.substr(pos, end - pos);
    if (!name.empty()) {
      if (name == ".") {
        // "./a" and "a" are different spellings of a relative path.
        if (first && !rooted) key = ".";
      } else {
        if (!key.empty() && key.back() != '/') key += '/';
        key += name;
      }
      first = false;
    }
    pos = end + 1;
  }
  return key;
}

bool same_folder(const std::filesystem::path& a, const std::filesystem::path& b) {
  return folder_key(a.native()) == folder_key(b.native());
}

std::vector<std::string> all_install_dirs(const Settings& settings) {
  std::vector<std::string> dirs;
  dirs.reserve(1 + settings.previous_install_dirs.size());
  dirs.push_back(settings.install_dir.native());
  dirs.insert(dirs.end(), settings.previous_install_dirs.begin(), settings.previous_install_dirs.end());
  return dirs;
}

void set_install_dir(Settings& settings, std::filesystem::path new_dir) {
  std::filesystem::path old = std::exchange(settings.install_dir, std::move(new_dir));
  const std::string old_key = folder_key(old.native());
  const std::string new_key = folder_key(settings.install_dir.native());
  const auto& previous = settings.previous_install_dirs.items();
  bool old_listed = false;
  bool new_listed = false;
  for (const auto& dir : previous) {
    const std::string key = folder_key(dir);
    old_listed = old_listed || key == old_key;
    new_listed = new_listed || key == new_key;
  }
  const bool remember_old = old_key != new_key && !old_listed && patch::has_state_dir(old);
  // An unchanged list stays the one the copies share.
  if (!remember_old && !new_listed) return;
  std::vector<std::string> next;
  next.reserve(previous.size() + 1);
  for (const auto& dir : previous) {
    if (!new_listed || folder_key(dir) != new_key) next.push_back(dir);
  }
  if (remember_old) next.push_back(std::move(old).native());
  settings.previous_install_dirs = FolderList(std::move(next));
}

bool forget_install_dirs(Settings& settings, const std::vector<std::string>& folders) {
  const auto& previous = settings.previous_install_dirs.items();
  if (previous.empty() || folders.empty()) return false;
  // Each folder's key is made once and looked up in a set, so that the work
  // grows with the two lengths, not with their product. A path that is its
  // own key, as nearly every one is, is not copied for it.
  std::deque<std::string> made_keys;
  std::unordered_set<std::string_view> forgotten;
  forgotten.reserve(folders.size());
  for (const auto& folder : folders) {
    std::string key = folder_key(folder);
    forgotten.insert(key == folder ? std::string_view(folder)
                                   : std::string_view(made_keys.emplace_back(std::move(key))));
  }
  std::optional<std::vector<std::string>> kept;
  for (std::size_t i = 0; i < previous.size(); ++i) {
    const bool forget = forgotten.contains(folder_key(previous[i]));
    if (forget && !kept) {
      kept.emplace();
      kept->reserve(previous.size() - 1);
      kept->insert(kept->end(), previous.begin(), previous.begin() + static_cast<std::ptrdiff_t>(i));
    } else if (!forget && kept) {
      kept->push_back(previous[i]);
    }
  }
  if (!kept) return false;
  settings.previous_install_dirs = FolderList(std::move(*kept));
  return true;
}

std::filesystem::path resolve_install_dir(const std::filesystem::path& picked) {
  if (const auto name = last_name(picked.native()); name && is_product_folder_name(*name)) return picked;
  struct stat st {};
  if (::stat((picked / patch::kStateDirName).c_str(), &st) == 0) return picked;
  const auto entries = has_entries(picked);
  if (!entries || !*entries) return picked;
  return picked / kProductWord;
}

zb::Result<void, std::string> check_writable(const std::filesystem::path& folder) {
  std::error_code ec;
  std::filesystem::create_directories(folder, ec);
  if (ec) return std::unexpected(write_test_message(folder, ec.value()));

  const auto probe = folder / kWriteTestName;
  // Whatever stands under the probe's name is removed, never opened: a
  // planted link must not make the test write through it.
  if (::unlink(probe.c_str()) != 0 && errno != ENOENT) return std::unexpected(write_test_message(folder, errno));
  common::UniqueFd fd(::open(probe.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666));
  if (!fd.valid()) return std::unexpected(write_test_message(folder, errno));
  if (::close(fd.release()) != 0) return std::unexpected(write_test_message(folder, errno));
  if (::unlink(probe.c_str()) != 0) return std::unexpected(write_test_message(folder, errno));
  return {};
}

bool is_product_folder_name(std::string_view name) {
  // ASCII only: a non-ASCII look-alike must not pass.
  auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
  return std::ranges::equal(name, kProductWord, [&](char a, char b) { return lower(a) == lower(b); });
}

std::optional<std::filesystem::path> installed_launcher_dir() {
  const auto exe = platform::executable_path();
  if (!exe || !exe->has_parent_path()) return std::nullopt;
  auto dir = exe->parent_path();
  struct stat st {};
  if (::stat((dir / platform::kUninstallerName).c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  return dir;
}

}  // namespace zb::app
