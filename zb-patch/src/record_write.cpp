#include "zb-patch/record_write.hpp"

#include <fcntl.h>
#include <stdio.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

#include "common/fd_write.hpp"
#include "common/result.hpp"
#include "common/unique_fd.hpp"
#include "dir_ops.hpp"
#include "write_whole.hpp"

namespace zb::patch {

namespace {

// A folder under the record's name is no record, only junk that a rename
// cannot replace. It is swapped with the new record in one step, so that
// there is a record of some kind under the name at every moment, and
// removed from under the temporary name without being followed. A file
// system that cannot swap has the folder removed first. 0 or the errno.
int replace_folder(int dir, const std::string& temp_name, const std::string& name) {
  if (::renameat2(dir, temp_name.c_str(), dir, name.c_str(), RENAME_EXCHANGE) == 0) {
    // Left behind, it is a left-over that the next write removes.
    (void)remove_entry_at(dir, temp_name);
    return 0;
  }
  if (errno != EINVAL && errno != ENOSYS) return errno;
  if (const int err = remove_entry_at(dir, name); err != 0) return err;
  return ::renameat(dir, temp_name.c_str(), dir, name.c_str()) == 0 ? 0 : errno;
}

}  // namespace

zb::Result<void, PatchError> write_json_atomically(const OpenFolder& dir, const std::string& name,
                                                   std::string_view json) {
  // The fixed temporary name is the one earlier versions and peers know to
  // skip when they read the records.
  const std::string temp_name = std::filesystem::path(name).replace_extension("json.tmp").native();
  const auto temp = dir / temp_name;
  // A left-over is removed, never opened: whatever stands under that name (a
  // link, a pipe, a folder) could redirect, stall or block the write.
  if (const int err = remove_entry_at(dir.fd(), temp_name); err != 0) {
    return std::unexpected(io_error(kCreating, temp, err));
  }
  common::UniqueFd out(::openat(dir.fd(), temp_name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666));
  if (!out.valid()) return std::unexpected(io_error(kCreating, temp, errno));
  if (auto written = write_whole(out.get(), json); !written) {
    return std::unexpected(io_error(kWriting, temp, std::move(written.error())));
  }
  // The bytes are on the disk before the rename makes them the record.
  if (const int err = common::fsync_retrying(out.get()); err != 0) {
    return std::unexpected(io_error(kSyncing, temp, err));
  }
  if (::close(out.release()) != 0) return std::unexpected(io_error(kWriting, temp, errno));
  if (::renameat(dir.fd(), temp_name.c_str(), dir.fd(), name.c_str()) != 0) {
    const int err = errno == EISDIR ? replace_folder(dir.fd(), temp_name, name) : errno;
    if (err != 0) return std::unexpected(io_error(kReplacing, dir / name, err));
  }
  // The rename is durable only once the folder's entry is on disk; but the
  // new record is in place now, and a failed flush does not undo that.
  common::UniqueFd folder(::openat(dir.fd(), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (folder.valid()) (void)common::fsync_retrying(folder.get());
  return {};
}

zb::Result<void, PatchError> write_json_atomically(const std::filesystem::path& record_path,
                                                   std::string_view json) {
  const auto parent = record_path.parent_path();
  // O_PATH asks only for the right to pass through the folder, which is all
  // that the work inside it needs.
  common::UniqueFd fd(::open(parent.empty() ? "." : parent.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (!fd.valid()) {
    auto temp = record_path;
    temp.replace_extension("json.tmp");
    return std::unexpected(io_error(kCreating, temp, errno));
  }
  return write_json_atomically(OpenFolder(std::move(fd), parent), record_path.filename().native(), json);
}

}  // namespace zb::patch
