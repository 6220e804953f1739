#include "app/game/carry_over.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "common/error_text.hpp"
#include "common/fd_write.hpp"
#include "common/result.hpp"
#include "common/unique_fd.hpp"
#include "zb-patch/error.hpp"

namespace zb::app {

namespace {

namespace fs = std::filesystem;
using common::UniqueFd;

constexpr std::array<std::string_view, 3> kCarriedFolders = {"Config", "Account", "SaveGames"};
constexpr std::size_t kCopyBuffer = 256 * 1024;

std::string failure(std::string_view action, const fs::path& path, int error_number) {
  return fmt::format("{} {}: {}", action, patch::display_path(path), common::os_error_text(error_number));
}

enum class Kind { none, file, folder, link, other };

Kind kind_of(const struct stat& st) {
  if (S_ISLNK(st.st_mode)) return Kind::link;
  if (S_ISDIR(st.st_mode)) return Kind::folder;
  if (S_ISREG(st.st_mode)) return Kind::file;
  return Kind::other;
}

// The entry itself, never what a link points at; none when it cannot be examined.
Kind entry_kind(const fs::path& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return Kind::none;
  return kind_of(st);
}

struct DirCloser {
  void operator()(DIR* d) const { ::closedir(d); }
};

// Makes `name` below `parent_fd` a folder (keeping one that is there) and
// opens it; a link or a file of that name is an error, never followed.
zb::Result<UniqueFd, std::string> make_folder_at(int parent_fd, const char* name, const fs::path& path) {
  if (::mkdirat(parent_fd, name, 0777) != 0 && errno != EEXIST) return std::unexpected(failure("creating", path, errno));
  UniqueFd fd(::openat(parent_fd, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!fd.valid()) return std::unexpected(failure("creating", path, errno));
  return fd;
}

// Copies one regular file to a target that must not exist yet; false when
// the target turned out to exist (then nothing was written).
zb::Result<bool, std::string> copy_file_at(int src_dir, int dst_dir, const char* name, const fs::path& src_path,
                                           const fs::path& dst_path) {
  // O_NONBLOCK: an entry swapped for a pipe since the listing never waits.
  UniqueFd in(::openat(src_dir, name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (!in.valid()) return std::unexpected(failure("opening", src_path, errno));
  struct stat st {};
  if (::fstat(in.get(), &st) != 0) return std::unexpected(failure("reading", src_path, errno));
  if (!S_ISREG(st.st_mode)) return false;
  const int flags = ::fcntl(in.get(), F_GETFL);
  if (flags >= 0) ::fcntl(in.get(), F_SETFL, flags & ~O_NONBLOCK);

  UniqueFd out(::openat(dst_dir, name, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                        static_cast<mode_t>(st.st_mode & 0777)));
  if (!out.valid()) {
    if (errno == EEXIST) return false;
    return std::unexpected(failure("creating", dst_path, errno));
  }
  const auto discard = [&](std::string error) -> zb::Result<bool, std::string> {
    out.reset();
    ::unlinkat(dst_dir, name, 0);
    return std::unexpected(std::move(error));
  };
  const auto buffer = std::make_unique<char[]>(kCopyBuffer);
  for (;;) {
    const ssize_t got = ::read(in.get(), buffer.get(), kCopyBuffer);
    if (got < 0) {
      if (errno == EINTR) continue;
      return discard(failure("reading", src_path, errno));
    }
    if (got == 0) break;
    if (const int err = common::write_all(out.get(), std::string_view(buffer.get(), static_cast<std::size_t>(got)));
        err != 0) {
      return discard(failure("writing", dst_path, err));
    }
  }
  if (::close(out.release()) != 0) {
    const int error = errno;
    ::unlinkat(dst_dir, name, 0);
    return std::unexpected(failure("writing", dst_path, error));
  }
  return true;
}

// A folder told apart from every other one, so that a folder found again
// through ".." is known to be the one the walk came down from.
struct FolderId {
  dev_t dev = 0;
  ino_t ino = 0;
  bool operator==(const FolderId&) const = default;
};

zb::Result<FolderId, std::string> id_of(int fd, const std::string& path) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) return std::unexpected(failure("reading", path, errno));
  return FolderId{st.st_dev, st.st_ino};
}

// The whole listing of a folder, read before anything below it is opened,
// so that no listing stays open while the walk is deeper down.
zb::Result<std::vector<std::string>, std::string> list_names(int dir_fd, const std::string& path) {
  const int listing_fd = ::fcntl(dir_fd, F_DUPFD_CLOEXEC, 0);
  if (listing_fd < 0) return std::unexpected(failure("reading", path, errno));
  std::unique_ptr<DIR, DirCloser> dir(::fdopendir(listing_fd));
  if (!dir) {
    const int error = errno;
    ::close(listing_fd);
    return std::unexpected(failure("reading", path, error));
  }
  std::vector<std::string> names;
  for (;;) {
    errno = 0;
    const dirent* entry = ::readdir(dir.get());
    if (entry == nullptr) {
      if (errno != 0) return std::unexpected(failure("reading", path, errno));
      return names;
    }
    const std::string_view name = entry->d_name;
    if (name != "." && name != "..") names.emplace_back(name);
  }
}

// One folder of the walk, on both sides.
struct Level {
  std::vector<std::string> names;
  std::size_t next = 0;
  FolderId source, target;
  // The lengths of the parent folders' path texts.
  std::size_t source_cut = 0, target_cut = 0;
};

zb::Result<Level, std::string> enter(int src_fd, const std::string& src_path, int dst_fd,
                                     const std::string& dst_path) {
  Level level;
  auto names = list_names(src_fd, src_path);
  if (!names) return std::unexpected(std::move(names.error()));
  level.names = std::move(*names);
  auto source = id_of(src_fd, src_path);
  if (!source) return std::unexpected(std::move(source.error()));
  auto target = id_of(dst_fd, dst_path);
  if (!target) return std::unexpected(std::move(target.error()));
  level.source = *source;
  level.target = *target;
  return level;
}

// From a finished folder back to its parent, which must still be the
// folder the walk came down from (".." is never a link).
zb::Result<UniqueFd, std::string> back_up(int fd, const FolderId& parent, const std::string& parent_path) {
  UniqueFd up(::openat(fd, "..", O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!up.valid()) return std::unexpected(failure("reading", parent_path, errno));
  auto id = id_of(up.get(), parent_path);
  if (!id) return std::unexpected(std::move(id.error()));
  // Moved away while the walk was below it.
  if (*id != parent) return std::unexpected(failure("reading", parent_path, ENOENT));
  return up;
}

// Depth first, in listing order. Only the current folder of each side is
// held open (the parents are found again through ".." on the way back), so
// a tree of any depth needs the same few descriptors.
zb::Result<std::uint64_t, std::string> copy_tree(UniqueFd src_fd, const fs::path& source, UniqueFd dst_fd,
                                                 const fs::path& target) {
  std::string src_path = source.native();
  std::string dst_path = target.native();
  std::vector<Level> levels;
  auto top = enter(src_fd.get(), src_path, dst_fd.get(), dst_path);
  if (!top) return std::unexpected(std::move(top.error()));
  levels.push_back(std::move(*top));
  std::uint64_t copied = 0;
  while (!levels.empty()) {
    Level& level = levels.back();
    if (level.next == level.names.size()) {
      const std::size_t source_cut = level.source_cut;
      const std::size_t target_cut = level.target_cut;
      levels.pop_back();
      if (levels.empty()) break;
      src_path.resize(source_cut);
      dst_path.resize(target_cut);
      auto src_up = back_up(src_fd.get(), levels.back().source, src_path);
      if (!src_up) return std::unexpected(std::move(src_up.error()));
      auto dst_up = back_up(dst_fd.get(), levels.back().target, dst_path);
      if (!dst_up) return std::unexpected(std::move(dst_up.error()));
      src_fd = std::move(*src_up);
      dst_fd = std::move(*dst_up);
      continue;
    }
    const std::string& name = level.names[level.next++];
    const std::string src_child = (fs::path(src_path) / name).native();
    const std::string dst_child = (fs::path(dst_path) / name).native();
    struct stat st {};
    if (::fstatat(src_fd.get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
      return std::unexpected(failure("reading", src_child, errno));
    }
    switch (kind_of(st)) {
      case Kind::folder: {
        UniqueFd child(::openat(src_fd.get(), name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        if (!child.valid()) return std::unexpected(failure("opening", src_child, errno));
        auto child_target = make_folder_at(dst_fd.get(), name.c_str(), dst_child);
        if (!child_target) return std::unexpected(std::move(child_target.error()));
        auto below = enter(child.get(), src_child, child_target->get(), dst_child);
        if (!below) return std::unexpected(std::move(below.error()));
        below->source_cut = src_path.size();
        below->target_cut = dst_path.size();
        src_path = src_child;
        dst_path = dst_child;
        // The parents close here; `level` is not used after the push.
        src_fd = std::move(child);
        dst_fd = std::move(*child_target);
        levels.push_back(std::move(*below));
        break;
      }
      case Kind::file: {
        struct stat existing {};
        if (::fstatat(dst_fd.get(), name.c_str(), &existing, AT_SYMLINK_NOFOLLOW) == 0) break;
        auto done = copy_file_at(src_fd.get(), dst_fd.get(), name.c_str(), src_child, dst_child);
        if (!done) return std::unexpected(std::move(done.error()));
        if (*done) ++copied;
        break;
      }
      default:
        // Links are never followed; pipes, sockets and devices are no saved data.
        break;
    }
  }
  return copied;
}

}  // namespace

zb::Result<std::uint64_t, std::string> copy_missing_files(const fs::path& source, const fs::path& target) {
  // The folders above the target are the player's own and may be links.
  std::error_code ec;
  const fs::path parent = target.parent_path();
  if (!parent.empty()) {
    fs::create_directories(parent, ec);
    if (ec) return std::unexpected(failure("creating", parent, ec.value()));
  }
  UniqueFd parent_fd(::open(parent.empty() ? "." : parent.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!parent_fd.valid()) return std::unexpected(failure("creating", parent, errno));
  auto target_fd = make_folder_at(parent_fd.get(), target.filename().c_str(), target);
  if (!target_fd) return std::unexpected(std::move(target_fd.error()));
  UniqueFd source_fd(::open(source.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!source_fd.valid()) return std::unexpected(failure("reading", source, errno));
  return copy_tree(std::move(source_fd), source, std::move(*target_fd), target);
}

zb::Result<std::uint64_t, std::string> carry_saved_settings(const fs::path& install_dir,
                                                            const fs::path& game_data_dir) {
  // The executable only tells that a game is there; it is not read.
  struct stat exe {};
  if (::stat((install_dir / kGameExecutable).c_str(), &exe) != 0 || !S_ISREG(exe.st_mode)) return 0;
  const fs::path source_root = install_dir / "Zembrithal" / "Saved";
  if (entry_kind(source_root) != Kind::folder) return 0;
  // Whatever stands there (a file, a link) means the player has a configuration.
  if (entry_kind(game_data_dir / "Config") != Kind::none) return 0;
  std::uint64_t copied = 0;
  for (const std::string_view name : kCarriedFolders) {
    const fs::path source = source_root / name;
    if (entry_kind(source) != Kind::folder) continue;
    auto count = copy_missing_files(source, game_data_dir / name);
    if (!count) return count;
    copied += *count;
  }
  return copied;
}

}  // namespace zb::app
