#pragma once
// The install-state folder `.zb-patch` of an install folder and its lock.
// The lock keeps one patch run or uninstall per install folder, across
// processes and within one: it is never waited for (a held lock is Busy at
// once) and it ends when the InstallLock is dropped or the process ends; its
// descriptor is close-on-exec, so a started game never inherits it.
// A `.zb-patch` that is a symbolic link is not a state folder: nothing here
// ever works inside the folder it points to. The lock holds the state folder
// open, and a run or an uninstall works inside the folder it locked, whatever
// is renamed or linked in its place meanwhile.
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

// The four folders of one run; a plain value.
struct InstallLayout {
  std::filesystem::path root_dir;    // the install folder as the caller gave it
  std::filesystem::path state_dir;   // root_dir/.zb-patch
  std::filesystem::path chunks_dir;  // state_dir/chunks
  std::filesystem::path tmp_dir;     // state_dir/tmp

  // Forms the paths; touches no file.
  static InstallLayout of(std::filesystem::path root_dir);

  bool operator==(const InstallLayout&) const = default;
};

// Creates the four folders in order, each with its missing parents. Anything
// but a folder as `chunks` or `tmp` (a file, a pipe, a symbolic link, never
// followed) is removed first; a failed removal is Io "removing". The first
// folder that cannot be made (a file or a symbolic link where `.zb-patch` must
// be, no right) is Io "creating" with that folder; folders made before it
// stay.
zb::Result<InstallLayout, PatchError> prepare_layout(const std::filesystem::path& install_dir);

// A folder held open: the work inside it goes relative to the descriptor, so
// it stays in the folder that was opened whatever is renamed or linked in its
// place later. The path is the one it was reached by, for messages only.
class OpenFolder {
 public:
  OpenFolder() = default;
  OpenFolder(common::UniqueFd fd, std::filesystem::path path) noexcept
      : fd_(std::move(fd)), path_(std::move(path)) {}

  // The folder at `path`, never through a final symbolic link (ENOTDIR):
  // the errno of the open.
  static zb::Result<OpenFolder, int> open(const std::filesystem::path& path);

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

  // The state folder the lock was taken in, open as long as the lock.
  const OpenFolder& state_dir() const noexcept { return state_dir_; }

 private:
  friend zb::Result<InstallLock, PatchError> lock_install(const std::filesystem::path& state_dir);
  InstallLock(common::UniqueFd file, OpenFolder state_dir) noexcept
      : file_(std::move(file)), state_dir_(std::move(state_dir)) {}

  common::UniqueFd file_;
  OpenFolder state_dir_;
};

// Takes the exclusive lock on state_dir/lock, creating the file when missing
// and never changing its bytes. Busy when another open file holds it (this
// process included); Io "opening" (state_dir not a real folder included) or
// "locking" with the lock file otherwise. Whatever stands under the lock's
// name that is no regular file (a folder, a symbolic link, a pipe, a socket,
// a device) is no lock: it is removed without being opened or followed, and a
// failed removal is Io "removing". The lock held is always on the file at the
// path: one removed between its open and its lock (an uninstall removes it
// while holding it) is let go and the file at the path locked.
zb::Result<InstallLock, PatchError> lock_install(const std::filesystem::path& state_dir);

// True when folder/.zb-patch exists and is a folder itself, not a symbolic
// link; false otherwise, also when it cannot be examined. Never fails.
bool has_state_dir(const std::filesystem::path& folder) noexcept;

}  // namespace zb::patch
