#include "zb-patch/stamp.hpp"

#include "common/fd_write.hpp"
#include "common/unique_fd.hpp"
#include "write_whole.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <limits>
#include <string>
#include <utility>

namespace zb::patch {

namespace {

constexpr std::int64_t kTicksPerSecond = 10'000'000;  // 100 ns ticks
constexpr std::uint64_t kMaxTicks = std::numeric_limits<std::uint64_t>::max() / 100;

}  // namespace

std::optional<std::uint64_t> stamp_time_ns(std::int64_t seconds, std::int64_t nanoseconds) noexcept {
  if (nanoseconds < 0 || nanoseconds >= 1'000'000'000) return std::nullopt;
  if (seconds < 0) return std::nullopt;  // before 1970, whatever the fraction
  if (static_cast<std::uint64_t>(seconds) > kMaxTicks / kTicksPerSecond) return std::nullopt;
  const auto ticks = static_cast<std::uint64_t>(seconds * kTicksPerSecond + nanoseconds / 100);
  if (ticks > kMaxTicks) return std::nullopt;
  return ticks * 100;
}

std::optional<Stamp> measure_stamp(const std::filesystem::path& path) noexcept {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  const auto modified_ns = stamp_time_ns(st.st_mtim.tv_sec, st.st_mtim.tv_nsec);
  if (!modified_ns) return std::nullopt;
  return Stamp{static_cast<std::uint64_t>(st.st_size), *modified_ns};
}

std::expected<void, PatchError> write_json_atomically(const std::filesystem::path& record_path,
                                                      std::string_view json) {
  auto temp_path = record_path;
  temp_path.replace_extension("json.tmp");
  const std::string temp_name = temp_path.filename().string();
  const std::string record_name = record_path.filename().string();
  auto folder = record_path.parent_path();
  if (folder.empty()) folder = ".";

  // Every step works in this one folder. O_PATH asks only for the right to
  // pass through it, which is all the rename needs as well.
  common::UniqueFd dir(::open(folder.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (!dir.valid()) return std::unexpected(io_error(kCreating, temp_path, errno));

  // A left-over temporary file is removed, never opened: whatever stands
  // under that name (a link, a pipe) could redirect or stall the write.
  if (::unlinkat(dir.get(), temp_name.c_str(), 0) != 0 && errno != ENOENT) {
    return std::unexpected(io_error(kCreating, temp_path, errno));
  }
  common::UniqueFd file(
      ::openat(dir.get(), temp_name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666));
  if (!file.valid()) return std::unexpected(io_error(kCreating, temp_path, errno));
  if (auto written = write_whole(file.get(), json); !written) {
    return std::unexpected(io_error(kWriting, temp_path, std::move(written.error())));
  }
  if (const int err = common::fsync_retrying(file.get()); err != 0) {
    return std::unexpected(io_error(kSyncing, temp_path, err));
  }
  file.reset();

  if (::renameat(dir.get(), temp_name.c_str(), dir.get(), record_name.c_str()) != 0) {
    return std::unexpected(io_error(kReplacing, record_path, errno));
  }

  // The rename is durable only once the folder's entry is on disk, so the
  // folder is flushed; but the new record is in place now, and a failed
  // flush does not undo that.
  common::UniqueFd sync_dir(::openat(dir.get(), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (sync_dir.valid()) (void)common::fsync_retrying(sync_dir.get());
  return {};
}

}  // namespace zb::patch
