#include "zb-patch/build.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>
#include <string_view>
#include <system_error>

#include <fmt/format.h>

#include "common/fd_write.hpp"
#include "common/result.hpp"
#include "common/unique_fd.hpp"
#include "dir_ops.hpp"
#include "regular_file.hpp"
#include "zb-patch/chunk_hash.hpp"
#include "zb-patch/file_chunks.hpp"

namespace zb::patch {

namespace {

constexpr std::size_t kWriteBufferSize = 1 << 20;
constexpr std::string_view kChangedOnDisk = "chunk {} of {} changed on disk; run Verify";
constexpr std::string_view kShortRead = "failed to fill whole buffer";
// The game's executable must stay runnable after it is placed.
constexpr mode_t kLaunchMode = 0755;
constexpr mode_t kFileMode = 0644;

// Reads exactly `into.size()` bytes at `offset`: errno, or -1 at an early end.
int read_exact_at(int fd, std::span<std::uint8_t> into, std::uint64_t offset) {
  std::size_t got = 0;
  while (got < into.size()) {
    const ssize_t n = ::pread(fd, into.data() + got, into.size() - got, static_cast<off_t>(offset + got));
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    if (n == 0) return -1;
    got += static_cast<std::size_t>(n);
  }
  return 0;
}

// A stored chunk into `into`: only a regular file of the store, and no more
// than one byte past `limit`, which is enough to tell it is not the chunk.
zb::Result<void, IoError> read_stored(const OpenFolder& chunks, const std::string& name, std::uint64_t limit,
                                      std::vector<std::uint8_t>& into) {
  auto file = open_regular_at(chunks.fd(), name.c_str(), common::FinalLink::refuse);
  if (!file) return std::unexpected(std::move(file.error()));
  const std::uint64_t want = std::min(file->size, limit) + 1;
  into.resize(static_cast<std::size_t>(want));
  std::size_t got = 0;
  while (got < into.size()) {
    const ssize_t n = ::read(file->fd.get(), into.data() + got, into.size() - got);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(IoError::from_errno(errno));
    }
    if (n == 0) break;
    got += static_cast<std::size_t>(n);
  }
  into.resize(got);
  return {};
}

int write_all(int fd, const std::uint8_t* data, std::size_t size) {
  return common::write_all(fd, std::string_view(reinterpret_cast<const char*>(data), size));
}

// A staged file behind a 1 MiB buffer.
class StagedWriter {
 public:
  StagedWriter(common::UniqueFd fd, std::uint8_t* buffer) : fd_(std::move(fd)), buffer_(buffer) {}

  int write(std::span<const std::uint8_t> bytes) {
    if (filled_ + bytes.size() > kWriteBufferSize) {
      if (const int err = flush(); err != 0) return err;
    }
    if (bytes.size() >= kWriteBufferSize) return write_all(fd_.get(), bytes.data(), bytes.size());
    std::memcpy(buffer_ + filled_, bytes.data(), bytes.size());
    filled_ += bytes.size();
    return 0;
  }
  int flush() {
    const int err = write_all(fd_.get(), buffer_, filled_);
    filled_ = 0;
    return err;
  }
  int sync() { return common::fsync_retrying(fd_.get()); }

 private:
  common::UniqueFd fd_;
  std::uint8_t* buffer_;
  std::size_t filled_ = 0;
};

// Empties the staging folder by removing it with whatever is in it, a link
// without what it leads to, and makes it anew.
zb::Result<OpenFolder, PatchError> fresh_staging_folder(const OpenFolder& state_dir) {
  const std::string name(kTmpDirName);
  const auto tmp = state_dir / name;
  // The layout made it; one that is gone is no staging folder to clear.
  if (struct stat st {}; ::fstatat(state_dir.fd(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
    return std::unexpected(io_error(kClearing, tmp, errno));
  }
  if (const int err = remove_entry_at(state_dir.fd(), name); err != 0) {
    return std::unexpected(io_error(kClearing, tmp, err));
  }
  return open_own_folder(state_dir, name);
}

}  // namespace

zb::Result<BuildResult, PatchError> build_files(const Manifest& manifest, const ScanPlan& plan,
                                                const OpenFolder& state_dir, const OpenFolder& chunks,
                                                std::atomic<std::uint64_t>& done, const common::CancelFlag& cancel) {
  auto staging = fresh_staging_folder(state_dir);
  if (!staging) return std::unexpected(std::move(staging.error()));

  BuildResult result;
  result.staged.reserve(plan.to_build.size());
  const auto write_buffer = std::make_unique_for_overwrite<std::uint8_t[]>(kWriteBufferSize);
  std::vector<std::uint8_t> chunk;
  common::UniqueFd source;
  std::uint64_t source_index = 0;

  for (std::size_t n = 0; n < plan.to_build.size(); ++n) {
    const std::string& path = plan.to_build[n];
    const FileEntry& entry = manifest.files.at(path);
    const std::string staged_name = fmt::format("{}.tmp", n);
    const auto staged = *staging / staged_name;
    const mode_t mode = path == manifest.launch ? kLaunchMode : kFileMode;
    common::UniqueFd out(
        ::openat(staging->fd(), staged_name.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, mode));
    if (!out.valid() || ::fchmod(out.get(), mode) != 0) return std::unexpected(io_error(kCreating, staged, errno));
    StagedWriter writer(std::move(out), write_buffer.get());

    for (const ChunkHash& hash : entry.chunks) {
      if (cancel.is_set()) return std::unexpected(PatchError::cancelled());
      const auto local = plan.chunk_index.empty() ? plan.chunk_index.end() : plan.chunk_index.find(hash);
      if (local != plan.chunk_index.end()) {
        const ChunkSource& from = local->second;
        const auto& from_path = plan.sources.at(from.source);
        if (!source.valid() || source_index != from.source) {
          // A file of a deep install folder may lie past PATH_MAX.
          common::UniqueFd next(open_any_length(from_path, O_RDONLY | O_CLOEXEC | O_NONBLOCK));
          if (!next.valid()) return std::unexpected(io_error(kOpening, from_path, errno));
          source = std::move(next);  // the previous source closes only now
          source_index = from.source;
        }
        chunk.resize(from.length);
        if (const int err = read_exact_at(source.get(), chunk, from.offset); err != 0) {
          if (err < 0) {
            return std::unexpected(
                io_error(kReading, from_path, IoError::custom(IoErrorKind::UnexpectedEof, std::string(kShortRead))));
          }
          return std::unexpected(io_error(kReading, from_path, err));
        }
        result.bytes_reused += from.length;
      } else {
        const std::string stored = hash_hex(hash);
        const auto size = manifest.chunk_sizes.find(hash);
        const std::uint64_t limit = size == manifest.chunk_sizes.end() ? 0 : size->second;
        if (auto read = read_stored(chunks, stored, limit, chunk); !read) {
          return std::unexpected(io_error(kReading, chunks / stored, std::move(read.error())));
        }
      }
      if (hash_bytes(std::span<const std::uint8_t>(chunk)) != hash) {
        return std::unexpected(PatchError::integrity(fmt::format(fmt::runtime(kChangedOnDisk), hash, path)));
      }
      if (const int err = writer.write(chunk); err != 0) return std::unexpected(io_error(kWriting, staged, err));
      done.fetch_add(chunk.size(), std::memory_order_relaxed);
    }
    if (const int err = writer.flush(); err != 0) return std::unexpected(io_error(kWriting, staged, err));
    if (const int err = writer.sync(); err != 0) return std::unexpected(io_error(kSyncing, staged, err));
    result.staged.push_back(StagedFile{staged, path});
  }
  result.staging_dir = std::move(*staging);
  return result;
}

}  // namespace zb::patch
