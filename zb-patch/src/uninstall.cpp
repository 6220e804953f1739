#include "zb-patch/uninstall.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "zb-patch/commit.hpp"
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

// Player data goes only when it is exactly as installed: the install record
// names it and its chunks are the record's. Anything else, a file that cannot
// be read included, is the player's; so is what is no regular file (a link,
// a pipe, a device), which is never read.
bool player_data_as_installed(const std::optional<InstallState>& state, const std::string& relative,
                              const fs::path& path) {
  if (!state) return false;
  const auto entry = state->manifest.files.find(relative);
  if (entry == state->manifest.files.end()) return false;
  const auto chunks = chunk_file(path, state->manifest.chunking, common::FinalLink::refuse);
  return chunks && same_chunks(*chunks, entry->second.chunks);
}

struct ListedEntry {
  fs::path path;
  bool is_dir = false;  // the entry itself, not what a link points to
};

std::expected<std::vector<ListedEntry>, PatchError> list_leftovers(const fs::path& state_dir) {
  std::vector<ListedEntry> out;
  std::error_code ec;
  fs::directory_iterator it(state_dir, ec);
  if (ec) return std::unexpected(io_error(kReading, state_dir, ec));
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) return std::unexpected(io_error(kReading, state_dir, ec));
    const auto name = it->path().filename();
    if (name == kLockFileName || name == kStateFileName || name == kPendingFileName) continue;
    const auto type = it->symlink_status(ec).type();
    if (ec) return std::unexpected(io_error(kReading, state_dir, ec));
    out.push_back({it->path(), type == fs::file_type::directory});
  }
  if (ec) return std::unexpected(io_error(kReading, state_dir, ec));
  return out;
}

std::expected<void, PatchError> remove_record(const fs::path& path) {
  if (auto removed = remove_file_forced(path); !removed) {
    return std::unexpected(io_error(kRemoving, path, std::move(removed.error())));
  }
  return {};
}

}  // namespace

std::expected<UninstallOutcome, PatchError> uninstall_game_files(const fs::path& install_dir) {
  // 1. A folder the engine never worked on is not ours to touch.
  if (!has_state_dir(install_dir)) return UninstallOutcome{0, !exists_following_links(install_dir)};
  const auto state_dir = install_dir / kStateDirName;

  // 2.
  auto lock = lock_install(state_dir);
  if (!lock) return std::unexpected(lock.error());

  // 3, 4. Without a usable record nobody knows which files are the game's,
  // so a damaged one stops the uninstall before anything is removed.
  std::set<std::string> game_files;
  const auto state = load_state(install_dir);
  if (state) {
    for (const auto& [path, entry] : state->manifest.files) game_files.insert(path);
  } else {
    struct stat st {};
    if (::lstat((state_dir / kStateFileName).c_str(), &st) == 0) {
      return std::unexpected(damaged(kInstallRecord, state_dir));
    }
  }
  const auto pending = load_pending(install_dir);
  if (pending.kind() == PendingStatus::Kind::Damaged) return std::unexpected(damaged(kInterruptedRecord, state_dir));
  if (const auto* p = pending.pending()) game_files.insert(p->files.begin(), p->files.end());

  // 5. Every file is tried, so one held by the running game leaves as little
  // behind as possible; the records stay for a second call.
  UninstallOutcome outcome;
  std::optional<std::pair<fs::path, IoError>> first_failure;
  for (const auto& relative : game_files) {
    const auto path = full_path(install_dir, relative);
    if (is_saved_data(relative) && !player_data_as_installed(state, relative, path)) continue;
    auto removed = remove_file_forced(path);
    if (!removed && removed.error().code() == EISDIR) {
      // A folder where a record names a file: a commit that turns a file into
      // a folder, or back, stopped halfway. It is no game file, as the next
      // run's scan would find; it goes once the game files in it are gone.
      (void)::rmdir(path.c_str());
      prune_empty_dirs(install_dir, path);
      continue;
    }
    if (!removed) {
      if (!first_failure) first_failure.emplace(path, std::move(removed.error()));
      continue;
    }
    if (*removed == RemoveResult::removed) ++outcome.files_removed;
    prune_empty_dirs(install_dir, path);
  }

  // 6.
  if (first_failure) {
    return std::unexpected(io_error(kRemovingInUse, first_failure->first, std::move(first_failure->second)));
  }

  // 7. Chunks, staging and left-over temporary records.
  auto leftovers = list_leftovers(state_dir);
  if (!leftovers) return std::unexpected(leftovers.error());
  for (const auto& entry : *leftovers) {
    if (entry.is_dir) {
      std::error_code ec;
      fs::remove_all(entry.path, ec);
      if (ec) return std::unexpected(io_error(kRemoving, entry.path, ec));
    } else if (auto removed = remove_file_forced(entry.path); !removed) {
      return std::unexpected(io_error(kRemoving, entry.path, std::move(removed.error())));
    }
  }

  // 8. pending.json first: a state.json left alone still names every file.
  if (auto r = remove_record(state_dir / kPendingFileName); !r) return std::unexpected(r.error());
  if (auto r = remove_record(state_dir / kStateFileName); !r) return std::unexpected(r.error());

  // 9. The lock file goes while it is still held: a run that opened it in
  // the meantime then finds, once it holds it, that it is no longer the lock
  // file. What cannot be removed now is harmless (an empty state folder has
  // no records).
  (void)::unlink((state_dir / kLockFileName).c_str());
  { auto released = std::move(*lock); }
  ZB_FAULT_POINT("uninstall:lock-released");
  (void)::rmdir(state_dir.c_str());
  (void)::rmdir(install_dir.c_str());

  // 10.
  outcome.folder_gone = !exists_following_links(install_dir);
  return outcome;
}

std::expected<RemoveResult, IoError> remove_file_forced(const fs::path& path) {
  if (::unlink(path.c_str()) == 0) return RemoveResult::removed;
  const int first = errno;
  // ENOTDIR: a folder on the way is a file, so this file is not there either;
  // ENAMETOOLONG: no file of that name can exist here.
  if (first == ENOENT || first == ENOTDIR || first == ENAMETOOLONG) return RemoveResult::was_not_there;

  // A game copied from read-only media arrives write-protected, and lifting
  // that is part of removing it. The mode bits do not stop the owner's
  // unlink here, so this retry rarely changes the outcome (an immutable file
  // stays); it keeps one rule for every system the launcher runs on.
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return std::unexpected(IoError::from_errno(first));
  if (!S_ISREG(st.st_mode) || (st.st_mode & S_IWUSR) != 0) return std::unexpected(IoError::from_errno(first));
  if (::chmod(path.c_str(), (st.st_mode & 07777) | S_IWUSR) != 0) return std::unexpected(IoError::from_errno(errno));
  if (::unlink(path.c_str()) != 0) return std::unexpected(IoError::from_errno(errno));
  return RemoveResult::removed;
}

}  // namespace zb::patch
