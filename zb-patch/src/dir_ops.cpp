#include "dir_ops.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <optional>

#include "common/result.hpp"

namespace zb::patch {

namespace {

bool is_dir_following_links(const std::filesystem::path& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// The "/"-separated names of a relative path, empty ones dropped.
std::vector<std::string_view> names_of(std::string_view relative) {
  std::vector<std::string_view> out;
  std::size_t start = 0;
  while (start <= relative.size()) {
    const auto slash = relative.find('/', start);
    const auto end = slash == std::string_view::npos ? relative.size() : slash;
    if (end > start) out.push_back(relative.substr(start, end - start));
    if (slash == std::string_view::npos) break;
    start = slash + 1;
  }
  return out;
}

}  // namespace

// mkdir -p: 0 or the errno of the step that failed. An entry that exists but
// is not a folder (after following links) is EEXIST, as mkdir says of it.
int create_dir_all(const std::filesystem::path& path) {
  if (::mkdir(path.c_str(), 0777) == 0) return 0;
  int err = errno;
  if (err == ENOENT) {
    const auto parent = path.parent_path();
    if (parent.empty() || parent == path) return err;
    if (const int parent_err = create_dir_all(parent); parent_err != 0) return parent_err;
    if (::mkdir(path.c_str(), 0777) == 0) return 0;
    err = errno;
  }
  if (err == EEXIST && is_dir_following_links(path)) return 0;
  return err;
}

bool is_not_there(int err) noexcept { return err == ENOENT || err == ENOTDIR || err == ENAMETOOLONG; }

zb::Result<int, int> FolderWalk::parent_of(std::string_view relative) { return reach(relative, false); }

zb::Result<int, int> FolderWalk::made_parent_of(std::string_view relative) { return reach(relative, true); }

zb::Result<int, int> FolderWalk::reach(std::string_view relative, bool make) {
  auto names = names_of(relative);
  if (!names.empty()) names.pop_back();
  std::size_t kept = 0;
  while (kept < levels_.size() && kept < names.size() && levels_[kept].name == names[kept]) ++kept;
  // A neighbour below a folder found missing a moment ago needs no second
  // look: it is missing all the same.
  if (!make && missing_ && kept == levels_.size() && kept < names.size() && names[kept] == missing_->first) {
    return std::unexpected(missing_->second);
  }
  missing_.reset();
  levels_.resize(kept);
  if (!levels_.empty() && !levels_.back().fd.valid()) {
    if (const int err = reopen(kept); err != 0) return std::unexpected(err);
  }
  for (std::size_t i = kept; i < names.size(); ++i) {
    if (const int err = push(std::string(names[i]), make, i + 1 == names.size()); err != 0) {
      return std::unexpected(err);
    }
  }
  return deepest();
}

int FolderWalk::push(std::string name, bool make, bool last) {
  const auto open_next = [&] { return ::openat(deepest(), name.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC); };
  common::UniqueFd fd(open_next());
  if (!fd.valid() && make && errno == ENOENT) {
    if (::mkdirat(deepest(), name.c_str(), 0777) != 0 && errno != EEXIST) return errno;
    fd = common::UniqueFd(open_next());
    // Still nothing to open after mkdir found something there: a link that
    // leads nowhere, which is no folder either.
    if (!fd.valid() && errno == ENOENT) errno = ENOTDIR;
  }
  if (!fd.valid()) {
    int err = errno;
    if (make && err == ENOTDIR) {
      err = last ? EEXIST : ENOTDIR;
    } else if (!make && is_not_there(err)) {
      missing_.emplace(std::move(name), err);
    }
    return err;
  }
  levels_.push_back({std::move(name), std::move(fd)});
  if (levels_.size() > open_levels_) levels_[levels_.size() - 1 - open_levels_].fd.reset();
  return 0;
}

int FolderWalk::reopen(std::size_t count) {
  std::vector<std::string> names;
  names.reserve(count);
  for (std::size_t i = 0; i < count; ++i) names.push_back(std::move(levels_[i].name));
  levels_.clear();
  for (std::size_t i = 0; i < count; ++i) {
    if (const int err = push(std::move(names[i]), false, false); err != 0) return err;
  }
  return 0;
}

void FolderWalk::prune() noexcept {
  missing_.reset();
  while (!levels_.empty()) {
    if (levels_.size() > 1 && !levels_[levels_.size() - 2].fd.valid()) {
      // The folder itself goes by name from its parent, which is opened
      // again; it needs no descriptor of its own.
      std::string last = std::move(levels_.back().name);
      levels_.pop_back();
      try {
        if (reopen(levels_.size()) != 0) return;
        levels_.push_back({std::move(last), common::UniqueFd()});
      } catch (...) {
        return;  // only an allocation can fail; pruning is best effort
      }
    }
    const int parent = levels_.size() == 1 ? root_ : levels_[levels_.size() - 2].fd.get();
    if (::unlinkat(parent, levels_.back().name.c_str(), AT_REMOVEDIR) != 0) return;
    levels_.pop_back();
  }
}

bool CaseTwins::one_entry(std::string_view a, std::string_view b) {
  const auto names_a = names_of(a);
  const auto names_b = names_of(b);
  if (names_a.size() != names_b.size()) return false;
  common::UniqueFd held;
  int dir = root_;
  std::string folder;  // the names of `a` down to `dir`
  for (std::size_t i = 0; i < names_a.size(); ++i) {
    const std::string name_a(names_a[i]);
    if (names_a[i] != names_b[i]) {
      const std::string name_b(names_b[i]);
      struct stat st_a {};
      struct stat st_b {};
      if (::fstatat(dir, name_a.c_str(), &st_a, AT_SYMLINK_NOFOLLOW) != 0 ||
          ::fstatat(dir, name_b.c_str(), &st_b, AT_SYMLINK_NOFOLLOW) != 0 || st_a.st_dev != st_b.st_dev) {
        return false;
      }
      // One inode is one entry unless it is a file of several names.
      const bool one_inode = st_a.st_ino == st_b.st_ino && (S_ISDIR(st_a.st_mode) || st_a.st_nlink == 1);
      if (!one_inode) {
        const auto* names = listing(dir, folder);
        if (names != nullptr && names->contains(name_a) && names->contains(name_b)) return false;
      }
    }
    if (i + 1 == names_a.size()) break;
    common::UniqueFd next(::openat(dir, name_a.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    if (!next.valid()) return false;
    held = std::move(next);
    dir = held.get();
    folder.append(name_a).push_back('/');
  }
  return true;
}

const std::set<std::string, std::less<>>* CaseTwins::listing(int dir, std::string_view folder) {
  if (listed_folder_ != folder) {
    listed_folder_.emplace(folder);
    listed_ = names_in_folder(dir);
  }
  return listed_ ? &*listed_ : nullptr;
}

std::optional<std::set<std::string, std::less<>>> names_in_folder(int dir) {
  const int fd = ::openat(dir, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  const std::unique_ptr<DIR, int (*)(DIR*)> listing(::fdopendir(fd), ::closedir);
  if (!listing) {
    ::close(fd);
    return std::nullopt;
  }
  std::set<std::string, std::less<>> names;
  for (;;) {
    errno = 0;
    const dirent* entry = ::readdir(listing.get());
    if (entry == nullptr) return errno == 0 ? std::optional(std::move(names)) : std::nullopt;
    names.emplace(entry->d_name);
  }
}

std::string_view last_name(std::string_view relative) noexcept {
  while (!relative.empty() && relative.back() == '/') relative.remove_suffix(1);
  const auto slash = relative.rfind('/');
  return slash == std::string_view::npos ? relative : relative.substr(slash + 1);
}

namespace {

// How many folders of a tree being removed stay open at once: junk nested
// deeper than the open-file limit goes all the same.
constexpr std::size_t kOpenLevels = 16;

// The folders from the one being removed down to the one being emptied. Only
// the deepest kOpenLevels stay open with their listings; one above them is
// opened again, name by name from the nearest open one, when the walk comes
// back up to it, and lists from its start, which holds only what is left.
class TreeRemoval {
 public:
  explicit TreeRemoval(int root) noexcept : root_(root) {}

  // 0 or the errno of the first step that failed.
  int remove(const std::string& name) {
    levels_.push_back({name, {nullptr, ::closedir}});
    while (!levels_.empty()) {
      if (const int err = open_deepest(); err != 0) return err;
      DIR* listing = levels_.back().listing.get();
      const int fd = ::dirfd(listing);
      std::optional<std::string> folder;
      for (;;) {
        errno = 0;
        const dirent* entry = ::readdir(listing);
        if (entry == nullptr) {
          if (errno != 0) return errno;
          break;
        }
        if (std::strcmp(entry->d_name, ".") == 0 || std::strcmp(entry->d_name, "..") == 0) continue;
        if (::unlinkat(fd, entry->d_name, 0) == 0) continue;
        if (errno != EISDIR) return errno;
        folder.emplace(entry->d_name);
        break;
      }
      if (folder) {
        levels_.push_back({std::move(*folder), {nullptr, ::closedir}});
        continue;
      }
      // Emptied: it goes from its parent, which is opened again if need be.
      const std::string emptied = std::move(levels_.back().name);
      levels_.pop_back();
      if (const int err = open_deepest(); err != 0) return err;
      const int parent = levels_.empty() ? root_ : ::dirfd(levels_.back().listing.get());
      if (::unlinkat(parent, emptied.c_str(), AT_REMOVEDIR) != 0) return errno;
    }
    return 0;
  }

 private:
  struct Level {
    std::string name;
    std::unique_ptr<DIR, int (*)(DIR*)> listing;  // null while closed
  };

  // Opens the deepest level and every closed one above it, never through a
  // link, keeping no more than kOpenLevels open.
  int open_deepest() {
    if (levels_.empty() || levels_.back().listing) return 0;
    std::size_t first = levels_.size() - 1;
    while (first > 0 && !levels_[first - 1].listing) --first;
    for (std::size_t i = first; i < levels_.size(); ++i) {
      const int parent = i == 0 ? root_ : ::dirfd(levels_[i - 1].listing.get());
      const int fd = ::openat(parent, levels_[i].name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
      if (fd < 0) return errno;
      levels_[i].listing.reset(::fdopendir(fd));
      if (!levels_[i].listing) {
        const int err = errno;
        ::close(fd);
        return err;
      }
      if (i >= kOpenLevels) levels_[i - kOpenLevels].listing.reset();
    }
    return 0;
  }

  int root_;
  std::vector<Level> levels_;  // outermost first
};

}  // namespace

int remove_tree_at(int dir, const std::string& name) {
  if (::unlinkat(dir, name.c_str(), 0) == 0) return 0;
  if (errno != EISDIR) return errno;
  return TreeRemoval(dir).remove(name);
}

int remove_entry_at(int dir, const std::string& name) {
  const int err = remove_tree_at(dir, name);
  return err == ENOENT ? 0 : err;
}

}  // namespace zb::patch
