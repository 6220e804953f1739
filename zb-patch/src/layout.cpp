#include "zb-patch/layout.hpp"

#include "common/result.hpp"
#include "by_path.hpp"
#include "dir_ops.hpp"
#include "regular_file.hpp"
#include "zb-patch/fault_point.hpp"

#include "common/unique_fd.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <utility>

namespace zb::patch {

InstallLayout InstallLayout::of(std::filesystem::path root_dir) {
  InstallLayout layout;
  layout.state_dir = root_dir / kStateDirName;
  layout.chunks_dir = layout.state_dir / kChunksDirName;
  layout.tmp_dir = layout.state_dir / kTmpDirName;
  layout.root_dir = std::move(root_dir);
  return layout;
}

namespace {

// A folder of the engine's own, opened without following a link: O_PATH is
// all that working relative to it asks for.
int open_folder_at(int parent, const char* name) {
  return ::openat(parent, name, O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
}

bool is_not_a_folder(int err) { return err == ENOTDIR || err == ELOOP; }

}  // namespace

zb::Result<OpenFolder, int> open_folder(const std::filesystem::path& path) {
  common::UniqueFd fd(open_folder_at(AT_FDCWD, path.c_str()));
  if (!fd.valid()) return std::unexpected(errno);
  return OpenFolder(std::move(fd), path);
}

zb::Result<OpenFolder, PatchError> open_own_folder(const OpenFolder& parent, std::string_view name) {
  const std::string entry(name);
  const auto path = parent / name;
  for (bool cleared = false;; cleared = true) {
    if (::mkdirat(parent.fd(), entry.c_str(), 0777) != 0 && errno != EEXIST) {
      return std::unexpected(io_error(kCreating, path, errno));
    }
    common::UniqueFd fd(open_folder_at(parent.fd(), entry.c_str()));
    if (fd.valid()) return OpenFolder(std::move(fd), path);
    const int err = errno;
    if (!is_not_a_folder(err) || cleared) return std::unexpected(io_error(kCreating, path, err));
    // Anything but a folder under the engine's own name goes, a link without
    // what it leads to.
    if (const int removed = remove_tree_at(parent.fd(), entry); removed != 0 && removed != ENOENT) {
      return std::unexpected(io_error(kRemoving, path, removed));
    }
  }
}

namespace {

// Whatever stands under the lock's name that is no regular file goes. Only
// one process at a time clears it, under a lock on the state folder itself,
// and looks again under that lock: a lock file that another process made in
// the meantime is never removed. A clearing under way is Busy.
zb::Result<void, PatchError> clear_lock_name(int dir, const std::string& name, const std::filesystem::path& path) {
  if (::flock(dir, LOCK_EX | LOCK_NB) != 0) {
    if (errno == EWOULDBLOCK) return std::unexpected(PatchError::busy());
    return std::unexpected(io_error(kLocking, path, errno));
  }
  int err = 0;
  struct stat st {};
  if (::fstatat(dir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && !S_ISREG(st.st_mode)) {
    err = remove_tree_at(dir, name);
  }
  (void)::flock(dir, LOCK_UN);
  if (err != 0 && err != ENOENT) return std::unexpected(io_error(kRemoving, path, err));
  return {};
}

}  // namespace

zb::Result<OpenFolder, int> open_install_folder(const std::filesystem::path& path) {
  common::UniqueFd fd(::open(path.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (!fd.valid()) return std::unexpected(errno);
  return OpenFolder(std::move(fd), path);
}

zb::Result<InstallLock, PatchError> lock_install(OpenFolder install_dir) {
  const auto state_path = install_dir / kStateDirName;
  const auto lock_path = state_path / kLockFileName;
  const std::string state_name(kStateDirName);
  const std::string lock_name(kLockFileName);
  for (;;) {
    // The state folder is opened relative to the install folder without
    // following a link, and the lock file relative to it, so a linked state
    // folder is refused (ENOTDIR) and no rename can slip another folder in
    // between. The run works in these folders for as long as it holds the
    // lock.
    common::UniqueFd dir(
        ::openat(install_dir.fd(), state_name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (dir.get() < 0) return std::unexpected(io_error(kOpening, lock_path, errno));
    // Looked at before it is opened: a device or a socket is never opened,
    // and a link never followed.
    if (struct stat st {}; ::fstatat(dir.get(), lock_name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 &&
                           !S_ISREG(st.st_mode)) {
      if (auto cleared = clear_lock_name(dir.get(), lock_name, lock_path); !cleared) {
        return std::unexpected(std::move(cleared.error()));
      }
    }
    // What appears under the name after that look is refused rather than
    // followed (a link could make a file anywhere), and O_NONBLOCK keeps a
    // pipe from holding the open for ever. Nothing is ever read or written,
    // so O_NONBLOCK may stay.
    common::UniqueFd file(
        ::openat(dir.get(), lock_name.c_str(), O_WRONLY | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0666));
    if (file.get() < 0) return std::unexpected(io_error(kOpening, lock_path, errno));
    struct stat held {};
    if (::fstat(file.get(), &held) != 0) return std::unexpected(io_error(kOpening, lock_path, errno));
    if (!S_ISREG(held.st_mode)) return std::unexpected(io_error(kOpening, lock_path, not_a_regular_file()));
    ZB_FAULT_POINT("lock:opened");
    // flock belongs to the open file description: a second open in this
    // process conflicts just like another process does.
    if (::flock(file.get(), LOCK_EX | LOCK_NB) != 0) {
      const int err = errno;
      if (err == EWOULDBLOCK) return std::unexpected(PatchError::busy());
      return std::unexpected(io_error(kLocking, lock_path, err));
    }
    // An uninstall removes the lock file while it holds the lock. A file
    // opened before that and locked after it is no lock any more, since the
    // next run makes a new one: only the file still at the path counts.
    struct stat current {};
    if (::fstatat(dir.get(), lock_name.c_str(), &current, AT_SYMLINK_NOFOLLOW) == 0 &&
        current.st_dev == held.st_dev && current.st_ino == held.st_ino) {
      ZB_FAULT_POINT("lock:taken");
      OpenFolder state(std::move(dir), state_path);
      return InstallLock(std::move(file), std::move(install_dir), std::move(state));
    }
  }
}

zb::Result<InstallLock, PatchError> lock_install(const std::filesystem::path& install_dir) {
  auto root = open_install_folder(install_dir);
  if (!root) return std::unexpected(io_error(kOpening, install_dir / kStateDirName / kLockFileName, root.error()));
  return lock_install(std::move(*root));
}

OpenFolder InstallLock::unlock() && noexcept {
  file_.reset();
  state_dir_ = OpenFolder();
  return std::move(install_dir_);
}

zb::Result<InstallLock, PatchError> prepare_install(const std::filesystem::path& install_dir) {
  // The install folder may be reached through links, like any folder a
  // player picks; it is opened once, and everything below it is reached from
  // there, never through a link to the state folder, so a folder linked or
  // swapped meanwhile makes nothing anywhere else.
  if (const int err = create_dir_all(install_dir); err != 0) {
    return std::unexpected(io_error(kCreating, install_dir, err));
  }
  auto root = open_install_folder(install_dir);
  if (!root) return std::unexpected(io_error(kCreating, install_dir, root.error()));
  const std::string state_name(kStateDirName);
  const auto state_path = *root / kStateDirName;
  if (::mkdirat(root->fd(), state_name.c_str(), 0777) != 0 && errno != EEXIST) {
    return std::unexpected(io_error(kCreating, state_path, errno));
  }
  // A file or a link where `.zb-patch` must be stands in the way, as mkdir
  // says of it.
  struct stat st {};
  if (::fstatat(root->fd(), state_name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
    return std::unexpected(io_error(kCreating, state_path, errno));
  }
  if (!S_ISDIR(st.st_mode)) return std::unexpected(io_error(kCreating, state_path, EEXIST));
  auto lock = lock_install(std::move(*root));
  if (!lock) return std::unexpected(std::move(lock.error()));
  // Under the lock, so that whatever stands in their way can go.
  for (const std::string_view name : {kChunksDirName, kTmpDirName}) {
    if (auto made = open_own_folder(lock->state_dir(), name); !made) return std::unexpected(std::move(made.error()));
  }
  return std::move(*lock);
}

bool has_state_dir(const std::filesystem::path& folder) noexcept {
  try {
    const auto dir = folder / kStateDirName;
    struct stat st {};
    return ::lstat(dir.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
  } catch (...) {
    // Forming the path can only fail to allocate.
    return false;
  }
}

}  // namespace zb::patch
