#include "zb-patch/uninstall.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "common/result.hpp"
#include "common/unique_fd.hpp"
#include "dir_ops.hpp"
#include "regular_file.hpp"
#include "zb-patch/fault_point.hpp"
#include "zb-patch/file_chunks.hpp"
#include "zb-patch/install_records.hpp"
#include "zb-patch/layout.hpp"

namespace zb::patch {

namespace {

namespace fs = std::filesystem;

constexpr std::string_view kDamagedRecord =
    "the {} in {} is damaged, so the game's files are unknown; install the game again, then uninstall it";
constexpr std::string_view kInstallRecord = "install record";
constexpr std::string_view kInterruptedRecord = "record of an interrupted update";

bool exists_following_links(const fs::path& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0;
}

PatchError damaged(std::string_view record, const fs::path& state_dir) {
  return PatchError::manifest(fmt::format(fmt::runtime(kDamagedRecord), record, display_path(state_dir)));
}

// ENOENT: nothing of that name; ENAMETOOLONG for a single name: no file can
// have it. Any other failure leaves the file possibly there.
bool not_there(int err) { return err == ENOENT || err == ENAMETOOLONG; }

// Player data goes only when it is exactly as installed: the install record
// names it and its chunks are the record's. Anything else, a file that cannot
// be read included, is the player's; so is what is no regular file (a link,
// a pipe, a device), which is never read.
bool player_data_as_installed(const std::optional<Manifest>& installed, const std::string& relative, int dir,
                              const fs::path& path) {
  if (!installed) return false;
  const auto entry = installed->files.find(relative);
  if (entry == installed->files.end()) return false;
  const std::string name(last_name(relative));
  auto file = open_regular_at(dir, name.c_str(), common::FinalLink::refuse);
  // Another size already says the player changed it, and a save that grew
  // large would take long to read for the same answer.
  if (!file || file->size != entry->second.size) return false;
  const auto chunks = chunk_open_file(file->fd.get(), path, installed->chunking);
  return chunks && same_chunks(*chunks, entry->second.chunks);
}

// Anything at all under `name`, a link included; when that is unknown, too.
bool something_at(int dir, const std::string& name) {
  struct stat st {};
  return ::fstatat(dir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 || !not_there(errno);
}

zb::Result<RemoveResult, IoError> remove_at(int dir, const std::string& name) {
  if (::unlinkat(dir, name.c_str(), 0) == 0) return RemoveResult::removed;
  const int first = errno;
  if (not_there(first)) return RemoveResult::was_not_there;

  // A game copied from read-only media arrives write-protected, and lifting
  // that is part of removing it. The mode bits do not stop the owner's
  // unlink here, so this retry rarely changes the outcome (an immutable file
  // stays); it keeps one rule for every system the launcher runs on.
  struct stat st {};
  if (::fstatat(dir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return std::unexpected(IoError::from_errno(first));
  if (!S_ISREG(st.st_mode) || (st.st_mode & S_IWUSR) != 0) return std::unexpected(IoError::from_errno(first));
  if (::fchmodat(dir, name.c_str(), (st.st_mode & 07777) | S_IWUSR, 0) != 0) {
    return std::unexpected(IoError::from_errno(errno));
  }
  if (::unlinkat(dir, name.c_str(), 0) != 0) return std::unexpected(IoError::from_errno(errno));
  return RemoveResult::removed;
}

struct ListedEntry {
  std::string name;
  bool is_dir = false;  // the entry itself, not what a link points to
};

zb::Result<std::vector<ListedEntry>, PatchError> list_leftovers(int state_fd, const fs::path& state_dir) {
  const auto failed = [&](int err) { return std::unexpected(io_error(kReading, state_dir, err)); };
  const int fd = ::openat(state_fd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return failed(errno);
  std::unique_ptr<DIR, int (*)(DIR*)> listing(::fdopendir(fd), ::closedir);
  if (!listing) {
    const int err = errno;
    ::close(fd);
    return failed(err);
  }
  std::vector<ListedEntry> out;
  for (;;) {
    errno = 0;
    const dirent* entry = ::readdir(listing.get());
    if (entry == nullptr) {
      if (errno != 0) return failed(errno);
      break;
    }
    const std::string_view name = entry->d_name;
    if (name == "." || name == ".." || name == kLockFileName || name == kStateFileName || name == kPendingFileName) {
      continue;
    }
    struct stat st {};
    if (::fstatat(fd, entry->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) return failed(errno);
    out.push_back({std::string(name), S_ISDIR(st.st_mode)});
  }
  return out;
}

zb::Result<void, PatchError> remove_record(int state_fd, const fs::path& state_dir, std::string_view name) {
  if (auto removed = remove_at(state_fd, std::string(name)); !removed) {
    return std::unexpected(io_error(kRemoving, state_dir / name, std::move(removed.error())));
  }
  return {};
}

struct GameFiles {
  std::optional<Manifest> installed;  // tells player data as installed from the player's own
  std::set<std::string> paths;        // sorted, so a walk opens each folder once
};

// Without a usable record nobody knows which files are the game's, so a
// damaged one stops the uninstall before anything is removed. An interrupted
// update adds the files it may have placed. No stamp is needed, so none is
// held, and of the interrupted update's paths only those that still leave
// something to remove or prune: what is held is bounded by the installed
// manifest and by what the install folder holds.
zb::Result<GameFiles, PatchError> read_game_files(const OpenFolder& state_folder, const fs::path& state_dir,
                                                  int root_fd) {
  GameFiles out;
  out.installed = load_installed_manifest(state_folder);
  if (out.installed) {
    for (const auto& [path, entry] : out.installed->files) out.paths.insert(path);
  } else {
    struct stat st {};
    if (::fstatat(state_folder.fd(), std::string(kStateFileName).c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 ||
        errno != ENOENT) {
      return std::unexpected(damaged(kInstallRecord, state_dir));
    }
  }
  const auto pending =
      load_pending(state_folder, PendingBeside{root_fd, nullptr, out.installed ? &*out.installed : nullptr});
  if (pending.kind() == PendingStatus::Kind::Damaged) return std::unexpected(damaged(kInterruptedRecord, state_dir));
  if (const auto* p = pending.pending()) out.paths.insert(p->files.begin(), p->files.end());
  return out;
}

// Every file is tried, so one held by the running game leaves as little
// behind as possible; the first failure is reported once all were tried, and
// the records stay for a second call.
zb::Result<std::uint64_t, PatchError> remove_game_files(int root_fd, const fs::path& install_dir,
                                                        const GameFiles& game) {
  std::uint64_t files_removed = 0;
  std::optional<std::pair<fs::path, IoError>> first_failure;
  FolderWalk walk(root_fd);
  for (const auto& relative : game.paths) {
    const auto path = full_path(install_dir, relative);
    auto dir = walk.parent_of(relative);
    if (!dir) {
      // A folder on the way is missing or a file: so is the file. The
      // folders above may be what a stopped prune left.
      if (dir.error() == ENOENT || dir.error() == ENOTDIR || dir.error() == ENAMETOOLONG) {
        walk.prune();
        continue;
      }
      if (!first_failure) first_failure.emplace(path, IoError::from_errno(dir.error()));
      continue;
    }
    const std::string name(last_name(relative));
    // A save that is no longer there keeps nothing: its folders go too.
    if (is_saved_data(relative) && something_at(*dir, name) &&
        !player_data_as_installed(game.installed, relative, *dir, path)) {
      continue;
    }
    auto removed = remove_at(*dir, name);
    if (!removed && removed.error().code() == EISDIR) {
      // A folder where a record names a file: a commit that turns a file into
      // a folder, or back, stopped halfway. It is no game file, as the next
      // run's scan would find; it goes once the game files in it are gone.
      (void)::unlinkat(*dir, name.c_str(), AT_REMOVEDIR);
      walk.prune();
      continue;
    }
    if (!removed) {
      if (!first_failure) first_failure.emplace(path, std::move(removed.error()));
      continue;
    }
    if (*removed == RemoveResult::removed) ++files_removed;
    walk.prune();
  }
  if (first_failure) {
    return std::unexpected(io_error(kRemovingInUse, first_failure->first, std::move(first_failure->second)));
  }
  return files_removed;
}

// Chunks, staging and left-over temporary records go before the records
// themselves, and pending.json before state.json: a state.json left alone
// still names every file.
zb::Result<void, PatchError> clear_state_folder(int state_fd, const fs::path& state_dir) {
  auto leftovers = list_leftovers(state_fd, state_dir);
  if (!leftovers) return std::unexpected(leftovers.error());
  for (const auto& entry : *leftovers) {
    if (entry.is_dir) {
      if (const int err = remove_tree_at(state_fd, entry.name); err != 0) {
        return std::unexpected(io_error(kRemoving, state_dir / entry.name, err));
      }
    } else if (auto removed = remove_at(state_fd, entry.name); !removed) {
      return std::unexpected(io_error(kRemoving, state_dir / entry.name, std::move(removed.error())));
    }
  }
  if (auto r = remove_record(state_fd, state_dir, kPendingFileName); !r) return r;
  return remove_record(state_fd, state_dir, kStateFileName);
}

// The lock file goes while it is still held: a run that opened it in the
// meantime then finds, once it holds it, that it is no longer the lock file.
// What cannot be removed now is harmless (an empty state folder has no
// records).
void release_and_remove_state_folder(InstallLock lock, int root_fd, const fs::path& install_dir) {
  (void)::unlinkat(lock.state_dir().fd(), std::string(kLockFileName).c_str(), 0);
  { auto released = std::move(lock); }
  ZB_FAULT_POINT("uninstall:lock-released");
  (void)::unlinkat(root_fd, std::string(kStateDirName).c_str(), AT_REMOVEDIR);
  (void)::rmdir(install_dir.c_str());
}

}  // namespace

zb::Result<UninstallOutcome, PatchError> uninstall_game_files(const fs::path& install_dir) {
  // A folder the engine never worked on is not ours to touch.
  if (!has_state_dir(install_dir)) return UninstallOutcome{0, !exists_following_links(install_dir)};
  const auto state_dir = install_dir / kStateDirName;
  auto lock = lock_install(state_dir);
  if (!lock) return std::unexpected(lock.error());

  // Everything below is reached relative to the install folder and to the
  // state folder the lock holds open, so a game file deeper than PATH_MAX is
  // removed like any other, and a `.zb-patch` renamed or linked meanwhile
  // leads nowhere else.
  common::UniqueFd root(::open(install_dir.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (!root.valid()) return std::unexpected(io_error(kOpening, install_dir, errno));

  const auto game = read_game_files(lock->state_dir(), state_dir, root.get());
  if (!game) return std::unexpected(game.error());
  UninstallOutcome outcome;
  auto removed = remove_game_files(root.get(), install_dir, *game);
  if (!removed) return std::unexpected(removed.error());
  outcome.files_removed = *removed;
  if (auto cleared = clear_state_folder(lock->state_dir().fd(), state_dir); !cleared) {
    return std::unexpected(cleared.error());
  }
  release_and_remove_state_folder(std::move(*lock), root.get(), install_dir);
  outcome.folder_gone = !exists_following_links(install_dir);
  return outcome;
}

zb::Result<RemoveResult, IoError> remove_file_forced(const fs::path& path) {
  // Through its folder, so that only a name too long for any file counts as
  // not there, never a whole path too long to pass in one call.
  const auto parent = path.parent_path();
  common::UniqueFd dir;
  if (!parent.empty()) {
    dir = common::UniqueFd(::open(parent.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    // ENOTDIR: a folder on the way is a file, so this file is not there either.
    if (!dir.valid()) {
      if (errno == ENOENT || errno == ENOTDIR) return RemoveResult::was_not_there;
      return std::unexpected(IoError::from_errno(errno));
    }
  }
  return remove_at(dir.valid() ? dir.get() : AT_FDCWD, path.filename().string());
}

}  // namespace zb::patch
