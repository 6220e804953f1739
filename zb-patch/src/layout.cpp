#include "zb-patch/layout.hpp"

#include "common/unique_fd.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <utility>

namespace zb::patch {

namespace {

bool is_dir_following_links(const std::filesystem::path& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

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

}  // namespace

InstallLayout InstallLayout::of(std::filesystem::path root_dir) {
  InstallLayout layout;
  layout.state_dir = root_dir / kStateDirName;
  layout.chunks_dir = layout.state_dir / kChunksDirName;
  layout.tmp_dir = layout.state_dir / kTmpDirName;
  layout.root_dir = std::move(root_dir);
  return layout;
}

std::expected<InstallLayout, PatchError> prepare_layout(const std::filesystem::path& install_dir) {
  InstallLayout layout = InstallLayout::of(install_dir);
  for (const auto* dir : {&layout.root_dir, &layout.state_dir, &layout.chunks_dir, &layout.tmp_dir}) {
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

std::expected<InstallLock, PatchError> lock_install(const std::filesystem::path& state_dir) {
  const auto lock_path = state_dir / kLockFileName;
  // The folder is opened without following a final link, and the lock file
  // relative to it, so a linked state folder is refused (ENOTDIR) and no
  // rename can slip another folder in between.
  common::UniqueFd dir(::open(state_dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (dir.get() < 0) return std::unexpected(io_error(kOpening, lock_path, errno));
  const std::string lock_name(kLockFileName);
  common::UniqueFd file(::openat(dir.get(), lock_name.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0666));
  if (file.get() < 0) return std::unexpected(io_error(kOpening, lock_path, errno));
  // flock belongs to the open file description: a second open in this
  // process conflicts just like another process does.
  if (::flock(file.get(), LOCK_EX | LOCK_NB) != 0) {
    const int err = errno;
    if (err == EWOULDBLOCK) return std::unexpected(PatchError::busy());
    return std::unexpected(io_error(kLocking, lock_path, err));
  }
  return InstallLock(file.release());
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
