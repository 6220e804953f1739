#include "common/atomic_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <optional>

#include "common/fd_write.hpp"
#include "common/result.hpp"
#include "common/temp_files.hpp"
#include "common/unique_fd.hpp"

namespace zb::common {

namespace {

namespace fs = std::filesystem;

// Links followed to find the file a write replaces, as the system does.
constexpr int kMaxLinkHops = 40;
// The owner's read and write bits: a file we replace must stay ours to read
// back and to replace again.
constexpr mode_t kOwnerReadWrite = S_IRUSR | S_IWUSR;

std::unexpected<ReplaceError> fail(ReplaceStep step, fs::path path, int error) {
  return std::unexpected(ReplaceError{step, std::move(path), error});
}

// The end of the chain of links when that is a regular file or nothing yet;
// the named entry itself when the chain ends in anything else (a device, a
// pipe), so that nothing but a file is ever replaced outside our own folder.
zb::Result<fs::path, int> followed_target(const fs::path& file) {
  fs::path current = file;
  for (int hops = 0; hops <= kMaxLinkHops; ++hops) {
    struct stat st {};
    if (::lstat(current.c_str(), &st) != 0) {
      if (errno == ENOENT) return current;
      return std::unexpected(errno);
    }
    if (S_ISREG(st.st_mode)) return current;
    if (!S_ISLNK(st.st_mode)) return file;
    std::string target(static_cast<std::size_t>(st.st_size > 0 ? st.st_size : 255) + 1, '\0');
    const ssize_t n = ::readlink(current.c_str(), target.data(), target.size());
    if (n < 0) return std::unexpected(errno);
    // A link that grew since the lstat is read again on the next round.
    if (static_cast<std::size_t>(n) == target.size()) continue;
    target.resize(static_cast<std::size_t>(n));
    const fs::path next(target);
    current = next.is_absolute() ? next : current.parent_path() / next;
  }
  return std::unexpected(ELOOP);
}

// Random, so that no left-over entry can stand in the way for long:
// "<name>.<16 hex digits>.tmp".
TempPattern random_temp_pattern(std::string_view name) { return {std::string(name) + ".", 16, ".tmp"}; }

// Removes a random temporary file that did not reach the rename.
class TempGuard {
 public:
  TempGuard(int dir, std::string name, bool remove) : dir_(dir), name_(std::move(name)), remove_(remove) {}
  TempGuard(const TempGuard&) = delete;
  TempGuard& operator=(const TempGuard&) = delete;
  ~TempGuard() {
    if (remove_) (void)::unlinkat(dir_, name_.c_str(), 0);
  }
  void renamed() { remove_ = false; }

 private:
  int dir_;
  std::string name_;
  bool remove_;
};

}  // namespace

zb::Result<void, ReplaceError> replace_file_atomically(const fs::path& file, std::string_view bytes,
                                                       const ReplacePolicy& policy) {
  fs::path target = file;
  if (policy.links == ReplaceLinks::follow_to_file) {
    auto followed = followed_target(file);
    if (!followed) return fail(ReplaceStep::creating, file, followed.error());
    target = std::move(*followed);
  }
  const fs::path parent = target.parent_path();
  const fs::path folder = parent.empty() ? fs::path(".") : parent;
  const std::string name = target.filename().native();
  const bool fixed_name = !policy.temp_name.empty();
  const fs::path fixed_temp = parent / policy.temp_name;

  // Every step works in this one folder. O_PATH asks only for the right to
  // pass through it, which is all the rename needs as well.
  UniqueFd dir(::open(folder.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (!dir.valid()) return fail(ReplaceStep::creating, fixed_name ? fixed_temp : folder, errno);

  std::optional<mode_t> kept_mode;
  if (struct stat st {}; policy.keep_mode && ::fstatat(dir.get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 &&
                         S_ISREG(st.st_mode) && (st.st_mode & kOwnerReadWrite) == kOwnerReadWrite) {
    kept_mode = st.st_mode & 07777;
  }

  constexpr int kCreateFlags = O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC;
  std::string temp_name;
  UniqueFd out;
  if (fixed_name) {
    temp_name = policy.temp_name;
    // A left-over is removed, never opened: whatever stands under that name
    // (a link, a pipe) could redirect or stall the write.
    if (::unlinkat(dir.get(), temp_name.c_str(), 0) != 0 && errno != ENOENT) {
      return fail(ReplaceStep::creating, fixed_temp, errno);
    }
    out = UniqueFd(::openat(dir.get(), temp_name.c_str(), kCreateFlags, policy.new_mode));
    if (!out.valid()) return fail(ReplaceStep::creating, fixed_temp, errno);
  } else {
    // What earlier replaces of this file left when they were killed goes
    // first, before it can fill the disk; the new one is held locked until
    // its rename, so that a replace running beside this one leaves it alone.
    const TempPattern pattern = random_temp_pattern(name);
    remove_unheld_temps(dir.get(), pattern);
    auto made = make_locked_temp(dir.get(), pattern, policy.new_mode);
    if (!made) return fail(ReplaceStep::creating, folder, made.error());
    temp_name = std::move(made->name);
    out = std::move(made->fd);
  }
  const fs::path temp_path = parent / temp_name;
  TempGuard guard(dir.get(), temp_name, !fixed_name);

  if (kept_mode && ::fchmod(out.get(), *kept_mode) != 0) return fail(ReplaceStep::writing, temp_path, errno);
  if (const int err = write_all(out.get(), bytes, kWroteNothing); err != 0) {
    return fail(ReplaceStep::writing, temp_path, err);
  }
  if (const int err = fsync_retrying(out.get()); err != 0) return fail(ReplaceStep::syncing, temp_path, err);
  // The file stays open, and so a random one locked, until it has its final
  // name; once flushed, its close has nothing left to report.

  if (::renameat(dir.get(), temp_name.c_str(), dir.get(), name.c_str()) != 0) {
    return fail(ReplaceStep::replacing, target, errno);
  }
  guard.renamed();
  out.reset();

  // The rename is durable only once the folder's entry is on disk; but the
  // new file is in place now, and a failed flush does not undo that.
  UniqueFd sync_dir(::openat(dir.get(), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (sync_dir.valid()) (void)fsync_retrying(sync_dir.get());
  return {};
}

}  // namespace zb::common
