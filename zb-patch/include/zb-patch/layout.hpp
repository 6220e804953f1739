#pragma once
// The install-state folder `.zb-patch` of an install folder and its lock.
// The lock keeps one patch run or uninstall per install folder, across
// processes and within one: it is never waited for (a held lock is Busy at
// once) and it ends when the InstallLock is dropped or the process ends; its
// descriptor is close-on-exec, so a started game never inherits it.
// The install folder is reached by its path once, when the lock is taken
// (through whatever links the path holds at that moment, like any folder a
// player picks), and the state folder from it; the lock holds both open, and
// a run or an uninstall works inside the folders it locked, whatever is
// renamed, swapped or linked in their place meanwhile. A `.zb-patch` that is
// a symbolic link is not a state folder: nothing here ever works inside the
// folder it points to.
#include <expected>
#include <filesystem>
#include <string_view>

#include "common/result.hpp"
#include "common/unique_fd.hpp"
#include "zb-patch/error.hpp"

namespace zb::patch {

inline constexpr std::string_view kStateDirName = ".zb-patch";
inline constexpr std::string_view kStateFileName = "state.json";
inline constexpr std::string_view kPendingFileName = "pending.json";
inline constexpr std::string_view kLockFileName = "lock";
inline constexpr std::string_view kChunksDirName = "chunks";
inline constexpr std::string_view kTmpDirName = "tmp";

// A folder held open: the work inside it goes relative to the descriptor, so
// it stays in the folder that was opened whatever is renamed or linked in its
// place later. The path is the one it was reached by, for messages only.
class OpenFolder {
 public:
  OpenFolder() = default;
  OpenFolder(common::UniqueFd fd, std::filesystem::path path) noexcept
      : fd_(std::move(fd)), path_(std::move(path)) {}

  int fd() const noexcept { return fd_.get(); }
  const std::filesystem::path& path() const noexcept { return path_; }
  // The full path of the entry `name` inside, for messages.
  std::filesystem::path operator/(std::string_view name) const { return path_ / name; }

 private:
  common::UniqueFd fd_;
  std::filesystem::path path_;
};

// The engine's own folder `name` inside `parent` (`chunks`, `tmp`), made when
// missing; whatever else stands there (a file, a pipe, a symbolic link, never
// followed) is removed first. Io "removing" or "creating" with its path.
zb::Result<OpenFolder, PatchError> open_own_folder(const OpenFolder& parent, std::string_view name);

// The held install lock: movable, not copyable, released when dropped.
class InstallLock {
 public:
  InstallLock(InstallLock&& other) noexcept = default;
  InstallLock& operator=(InstallLock&& other) noexcept = default;
  InstallLock(const InstallLock&) = delete;
  InstallLock& operator=(const InstallLock&) = delete;
  // Closing the last descriptor of the lock file drops the lock.
  ~InstallLock() = default;

  // The install folder and the state folder the lock was taken in, open as
  // long as the lock.
  const OpenFolder& install_dir() const noexcept { return install_dir_; }
  const OpenFolder& state_dir() const noexcept { return state_dir_; }

  // Lets the lock go and hands the install folder back, still open.
  OpenFolder unlock() && noexcept;

 private:
  friend zb::Result<InstallLock, PatchError> lock_install(OpenFolder install_dir);
  InstallLock(common::UniqueFd file, OpenFolder install_dir, OpenFolder state_dir) noexcept
      : file_(std::move(file)), install_dir_(std::move(install_dir)), state_dir_(std::move(state_dir)) {}

  common::UniqueFd file_;
  OpenFolder install_dir_;
  OpenFolder state_dir_;
};

// The install folder at `path`, opened through whatever links the path holds
// now: the errno of the open.
zb::Result<OpenFolder, int> open_install_folder(const std::filesystem::path& path);

// Takes the exclusive lock on .zb-patch/lock in the open install folder,
// creating the file when missing and never changing its bytes. Busy when
// another open file holds it (this process included); Io "opening" (no state
// folder, or one that is no real folder) or "locking" with the lock file
// otherwise. Whatever stands under the lock's name that is no regular file
// (a folder, a symbolic link, a pipe, a socket, a device) is no lock: it is
// removed without being opened or followed, and a failed removal is Io
// "removing". The lock held is always on the file at the path: one removed
// between its open and its lock (an uninstall removes it while holding it)
// is let go and the file at the path locked.
zb::Result<InstallLock, PatchError> lock_install(OpenFolder install_dir);

// What a run starts with: the install folder made with its missing parents,
// held open, its state folder made in it and locked, and the store `chunks`
// and the staging folder `tmp` made in that. Anything but a folder as
// `chunks` or `tmp` (a file, a pipe, a symbolic link, never followed) is
// removed first; a failed removal is Io "removing". The first folder that
// cannot be made (a file or a symbolic link where `.zb-patch` must be, no
// right) is Io "creating" with that folder; folders made before it stay. A
// held lock is Busy, before `chunks` and `tmp` are looked at.
zb::Result<InstallLock, PatchError> prepare_install(const std::filesystem::path& install_dir);

// True when folder/.zb-patch exists and is a folder itself, not a symbolic
// link; false otherwise, also when it cannot be examined. Never fails.
bool has_state_dir(const std::filesystem::path& folder) noexcept;

}  // namespace zb::patch
