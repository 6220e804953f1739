#include "zb-patch/layout.hpp"

#include "common/result.hpp"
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

zb::Result<InstallLayout, PatchError> prepare_layout(const std::filesystem::path& install_dir) {
  InstallLayout layout = InstallLayout::of(install_dir);
  for (const auto* dir : {&layout.root_dir, &layout.state_dir, &layout.chunks_dir, &layout.tmp_dir}) {
    // The store and the staging folder are the engine's own names: anything
    // but a folder there (a file, a pipe, a link, which is never followed out)
    // goes. A real folder is never touched here, as the lock is not held yet.
    if (dir == &layout.chunks_dir || dir == &layout.tmp_dir) {
      struct stat st {};
      if (::lstat(dir->c_str(), &st) == 0 && !S_ISDIR(st.st_mode)) {
        if (const auto ec = remove_entry(*dir)) return std::unexpected(io_error(kRemoving, *dir, ec));
      }
    }
    if (const int err = create_dir_all(*dir); err != 0) {
      return std::unexpected(io_error(kCreating, *dir, err));
    }
    // A linked `.zb-patch` would put the run's chunks, staging and records
    // into some other folder; it stands in the way like a file would.
    if (dir == &layout.state_dir) {
      struct stat st {};
      if (::lstat(dir->c_str(), &st) != 0) return std::unexpected(io_error(kCreating, *dir, errno));
      if (!S_ISDIR(st.st_mode)) return std::unexpected(io_error(kCreating, *dir, EEXIST));
    }
  }
  return layout;
}

InstallLock::InstallLock(InstallLock&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}

InstallLock& InstallLock::operator=(InstallLock&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = std::exchange(other.fd_, -1);
  }
  return *this;
}

InstallLock::~InstallLock() {
  // Closing the last descriptor of the open file drops the lock.
  if (fd_ >= 0) ::close(fd_);
}

zb::Result<InstallLock, PatchError> lock_install(const std::filesystem::path& state_dir) {
  const auto lock_path = state_dir / kLockFileName;
  const std::string lock_name(kLockFileName);
  for (;;) {
    // The folder is opened without following a final link, and the lock file
    // relative to it, so a linked state folder is refused (ENOTDIR) and no
    // rename can slip another folder in between.
    common::UniqueFd dir(::open(state_dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (dir.get() < 0) return std::unexpected(io_error(kOpening, lock_path, errno));
    // A planted link is refused rather than followed (it could make a file
    // anywhere), and O_NONBLOCK keeps a pipe from holding the open for ever.
    // Nothing is ever read or written, so O_NONBLOCK may stay.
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
      return InstallLock(file.release());
    }
  }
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
