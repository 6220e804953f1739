#include "app/shared/install_dirs.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <system_error>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "common/result.hpp"
#include "common/unique_fd.hpp"
#include "platform/known_folders.hpp"
#include "platform/process.hpp"
#include "zb-patch/error.hpp"
#include "zb-patch/layout.hpp"

namespace zb::app {

namespace {

constexpr std::string_view kCantWriteMessage =
    "The launcher can't write to {}. Pick a folder you own, for example in your user folder or on another drive.";
constexpr std::string_view kCantInstallMessage = "Can't install to {}: {}";

// A path as its parts: whether it starts at the root, whether it starts with
// a "." of its own (kept, as "./a" and "a" are different spellings of a
// relative path), and its names without empty and inner "." parts.
struct Components {
  bool rooted = false;
  bool leading_dot = false;
  std::vector<std::string_view> names;

  bool operator==(const Components&) const = default;
};

Components components_of(std::string_view path) {
  Components c;
  c.rooted = !path.empty() && path.front() == '/';
  bool first = true;
  std::size_t pos = 0;
  while (pos <= path.size()) {
    const std::size_t end = std::min(path.find('/', pos), path.size());
    const std::string_view name = path.substr(pos, end - pos);
    if (!name.empty()) {
      if (name == ".") {
        if (first && !c.rooted) c.leading_dot = true;
      } else {
        c.names.push_back(name);
      }
      first = false;
    }
    pos = end + 1;
  }
  return c;
}

// The final name of a path; none for the root, an empty path, a lone "."
// and a path whose last part is "..".
std::optional<std::string_view> last_name(std::string_view path) {
  const auto c = components_of(path);
  if (c.names.empty() || c.names.back() == "..") return std::nullopt;
  return c.names.back();
}

bool is_permission_error(int error_number) {
  // A read-only file system is this system's way of saying "not yours to write".
  return error_number == EACCES || error_number == EPERM || error_number == EROFS;
}

std::string write_test_message(const std::filesystem::path& folder, int error_number) {
  const std::string shown = patch::display_path(folder);
  if (is_permission_error(error_number)) return fmt::format(fmt::runtime(kCantWriteMessage), shown);
  return fmt::format(fmt::runtime(kCantInstallMessage), shown, platform::os_error_text(error_number));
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

bool same_folder(const std::filesystem::path& a, const std::filesystem::path& b) {
  return components_of(a.native()) == components_of(b.native());
}

std::vector<std::filesystem::path> all_install_dirs(const Settings& settings) {
  std::vector<std::filesystem::path> dirs;
  dirs.reserve(1 + settings.previous_install_dirs.size());
  dirs.push_back(settings.install_dir);
  dirs.insert(dirs.end(), settings.previous_install_dirs.begin(), settings.previous_install_dirs.end());
  return dirs;
}

void set_install_dir(Settings& settings, std::filesystem::path new_dir) {
  std::filesystem::path old = std::exchange(settings.install_dir, std::move(new_dir));
  const auto& current = settings.install_dir;
  auto& previous = settings.previous_install_dirs;
  const bool listed =
      std::any_of(previous.begin(), previous.end(), [&](const auto& dir) { return same_folder(dir, old); });
  if (!same_folder(old, current) && !listed && patch::has_state_dir(old)) previous.push_back(std::move(old));
  std::erase_if(previous, [&](const auto& dir) { return same_folder(dir, current); });
}

bool forget_install_dirs(Settings& settings, const std::vector<std::filesystem::path>& folders) {
  const auto removed = std::erase_if(settings.previous_install_dirs, [&](const auto& dir) {
    return std::any_of(folders.begin(), folders.end(), [&](const auto& f) { return same_folder(dir, f); });
  });
  return removed > 0;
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
