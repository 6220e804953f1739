#include "zb-patch/build.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "common/fd_write.hpp"
#include "common/result.hpp"
#include "common/unique_fd.hpp"
#include "dir_ops.hpp"
#include "parallel_loop.hpp"
#include "regular_file.hpp"
#include "zb-patch/chunk_hash.hpp"
#include "zb-patch/fault_point.hpp"
#include "zb-patch/file_chunks.hpp"
#include "zb-patch/runtime.hpp"

namespace zb::patch {

namespace {

constexpr std::size_t kWriteBufferSize = 1 << 20;
constexpr std::string_view kChangedOnDisk = "chunk {} of {} changed on disk; run Verify";
constexpr std::string_view kShortRead = "failed to fill whole buffer";
// The game's executable must stay runnable after it is placed.
constexpr mode_t kLaunchMode = 0755;
constexpr mode_t kFileMode = 0644;

// A volume that keeps no modes (FAT through FUSE, say) refuses to set one;
// the file's bytes are what the game needs, and the commit gives the launch
// file its run bits where it can.
bool is_mode_refused(int err) { return err == ENOSYS || err == EOPNOTSUPP || err == EPERM; }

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
// A file no longer than `limit` is read to the length it had when opened,
// with no further read to find its end.
zb::Result<void, IoError> read_stored(const OpenFolder& chunks, const std::string& name, std::uint64_t limit,
                                      std::vector<std::uint8_t>& into) {
  auto file = open_regular_at(chunks.fd(), name.c_str(), common::FinalLink::refuse);
  if (!file) return std::unexpected(std::move(file.error()));
  const std::uint64_t want = std::min(file->size, limit + 1);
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

// A staged file behind a 1 MiB buffer. Each full buffer written starts its
// writeback, so that the disk works on a large file while the build goes on;
// a file's last bytes go with its batch.
class StagedWriter {
 public:
  StagedWriter(common::UniqueFd fd, std::uint8_t* buffer) : fd_(std::move(fd)), buffer_(buffer) {}

  int write(std::span<const std::uint8_t> bytes) {
    if (filled_ + bytes.size() > kWriteBufferSize) {
      if (const int err = write_through(buffer_, std::exchange(filled_, 0), true); err != 0) return err;
    }
    if (bytes.size() >= kWriteBufferSize) return write_through(bytes.data(), bytes.size(), true);
    std::memcpy(buffer_ + filled_, bytes.data(), bytes.size());
    filled_ += bytes.size();
    return 0;
  }
  int flush() { return write_through(buffer_, std::exchange(filled_, 0), false); }
  std::uint64_t size() const noexcept { return written_; }
  common::UniqueFd release() noexcept { return std::move(fd_); }

 private:
  int write_through(const std::uint8_t* data, std::size_t size, bool start_writeback) {
    if (const int err = write_all(fd_.get(), data, size); err != 0) return err;
    // Only a hint: a failure shows again when the file is forced to disk.
    if (start_writeback) {
      static_cast<void>(::sync_file_range(fd_.get(), static_cast<off_t>(written_), static_cast<off_t>(size),
                                          SYNC_FILE_RANGE_WRITE));
    }
    written_ += size;
    return 0;
  }

  common::UniqueFd fd_;
  std::uint8_t* buffer_;
  std::size_t filled_ = 0;
  std::uint64_t written_ = 0;
};

// A staged file written in full and not yet forced to disk, still open, so
// that a failed writeback is reported to the descriptor that wrote it.
struct Unflushed {
  common::UniqueFd fd;
  std::size_t index;  // n of n.tmp
  int err = 0;
};

// One batch of staged files forced to disk together, by whichever of the
// build and a task of the blocking pool claims it first; shared by both, so
// a build that stops early may leave it to end on its own. Forcing many
// files at once lets the file system share a journal commit and the disk's
// cache flushes among them, where a flush per file costs a round trip to the
// disk each.
class FlushJob {
 public:
  FlushJob(std::vector<Unflushed> files, std::filesystem::path staging, common::CancelFlag cancel)
      : files_(std::move(files)), staging_(std::move(staging)), cancel_(std::move(cancel)) {}

  // True for the one caller that is to run the job.
  bool claim() noexcept { return !claimed_.exchange(true, std::memory_order_acq_rel); }

  // Waits for the writeback of every file, then forces each to disk, over
  // the blocking pool. The flags are read before each file; files already
  // being forced are finished first.
  void run() {
    ZB_FAULT_POINT("build:batch-written");
    // Every writeback done before the first file is forced, so that its
    // journal commit carries the other files' metadata as well.
    constexpr auto kWritten = SYNC_FILE_RANGE_WAIT_BEFORE | SYNC_FILE_RANGE_WRITE | SYNC_FILE_RANGE_WAIT_AFTER;
    auto outcome = for_each_file([](int fd) {
      while (::sync_file_range(fd, 0, 0, kWritten) != 0) {
        if (errno != EINTR) return errno;
      }
      return 0;
    });
    if (outcome) {
      outcome = for_each_file([](int fd) {
        ZB_FAULT_POINT("build:file-forcing");
        return common::fsync_retrying(fd);
      });
    }
    if (outcome) ZB_FAULT_POINT("build:batch-flushed");
    files_.clear();  // the descriptors close before the build is told
    std::lock_guard lock(m_);
    outcome_ = std::move(outcome);
    done_.notify_all();
  }

  // The job's outcome once it has ended; nothing while it runs.
  std::optional<zb::Result<void, PatchError>> wait_for(common::Duration timeout) {
    std::unique_lock lock(m_);
    if (!done_.wait_for(lock, timeout, [&] { return outcome_.has_value(); })) return std::nullopt;
    return outcome_;
  }

  // Files not yet started are left as they are.
  void abandon() noexcept { abandoned_.store(true, std::memory_order_relaxed); }

 private:
  // The caller, and helpers of the blocking pool when they are free.
  static constexpr unsigned kHelpers = 15;

  // `step` on every file; the first file in build order that failed is the
  // error, else Cancelled when a flag stopped the loop.
  template <class Step>
  zb::Result<void, PatchError> for_each_file(Step step) {
    std::atomic<bool> stopped{false};
    ParallelLoop::run(
        files_.size(), kHelpers, [&](std::size_t i) { files_[i].err = step(files_[i].fd.get()); },
        [&](std::size_t) {
          if (!cancel_.is_set() && !abandoned_.load(std::memory_order_relaxed)) return true;
          stopped.store(true, std::memory_order_relaxed);
          return false;
        });
    for (const Unflushed& file : files_) {
      if (file.err != 0) {
        return std::unexpected(io_error(kSyncing, staging_ / fmt::format("{}.tmp", file.index), file.err));
      }
    }
    if (stopped.load(std::memory_order_relaxed)) return std::unexpected(PatchError::cancelled());
    return {};
  }

  std::vector<Unflushed> files_;
  const std::filesystem::path staging_;
  const common::CancelFlag cancel_;
  std::atomic<bool> claimed_{false};
  std::atomic<bool> abandoned_{false};
  std::mutex m_;
  std::condition_variable done_;
  std::optional<zb::Result<void, PatchError>> outcome_;
};

// The staged files of a build on their way to the disk: while one batch is
// forced on the blocking pool, the build writes the next. The two batches
// hold no more than `open_files` files open, and a batch no more than a
// number of bytes.
class Flusher {
 public:
  Flusher(const OpenFolder& staging, const common::CancelFlag& cancel, std::size_t open_files)
      : staging_(staging), cancel_(cancel), batch_files_(std::clamp<std::size_t>(open_files / 2, 1, kMostFiles)) {}
  Flusher(const Flusher&) = delete;
  Flusher& operator=(const Flusher&) = delete;
  // A build that stopped early leaves its files unforced.
  ~Flusher() {
    if (in_flight_) in_flight_->abandon();
  }

  // A file written in full. Once the batch is full, it goes to the blocking
  // pool as soon as the one before it has ended; the error of either.
  zb::Result<void, PatchError> add(common::UniqueFd fd, std::size_t index, std::uint64_t bytes) {
    batch_.push_back(Unflushed{std::move(fd), index});
    batch_bytes_ += bytes;
    if (batch_.size() < batch_files_ && batch_bytes_ < kBatchBytes) return {};
    if (auto ended = finish_in_flight(); !ended) return ended;
    send_batch();
    return {};
  }

  // Every file added is on the disk.
  zb::Result<void, PatchError> finish() {
    if (auto ended = finish_in_flight(); !ended) return ended;
    if (batch_.empty()) return {};
    send_batch();
    return finish_in_flight();
  }

 private:
  static constexpr std::uint64_t kBatchBytes = std::uint64_t{128} << 20;
  // The most files of one batch, whatever the budget.
  static constexpr std::size_t kMostFiles = 512;

  void send_batch() {
    batch_bytes_ = 0;
    in_flight_ = std::make_shared<FlushJob>(std::exchange(batch_, {}), staging_.path(), cancel_);
    static_cast<void>(common::spawn(runtime_here().blocking(), [job = in_flight_] {
      if (job->claim()) job->run();
    }));
  }

  // Waits for the batch in flight as long as the build is not cancelled, so
  // that a file slow to reach the disk never makes the build deaf to a
  // cancel. A pool too busy to start the batch within a tick does not hold
  // the build up: the batch gets a thread of its own then, and the build
  // goes on waiting for it the same way.
  zb::Result<void, PatchError> finish_in_flight() {
    if (!in_flight_) return {};
    const auto job = std::move(in_flight_);
    for (;;) {
      if (auto outcome = job->wait_for(common::kCancelCheckPeriod)) return std::move(*outcome);
      if (cancel_.is_set()) {
        job->abandon();
        return std::unexpected(PatchError::cancelled());
      }
      if (job->claim()) run_apart(job);
    }
  }

  // Left to end on its own after a cancel, like a batch on the pool. Only
  // when the system gives no thread does the build force the batch itself.
  static void run_apart(const std::shared_ptr<FlushJob>& job) {
    try {
      std::thread([job] { job->run(); }).detach();
    } catch (const std::system_error&) {
      job->run();
    }
  }

  const OpenFolder& staging_;
  const common::CancelFlag cancel_;
  const std::size_t batch_files_;
  std::vector<Unflushed> batch_;
  std::uint64_t batch_bytes_ = 0;
  std::shared_ptr<FlushJob> in_flight_;
};

// A file the scan read, reached one name at a time below the install folder
// as the scan reached it, so one that a deep install folder puts past
// PATH_MAX is read all the same; a final link is followed as the scan
// followed it.
zb::Result<common::UniqueFd, int> open_source(FolderWalk& walk, const std::string& relative) {
  const auto dir = walk.parent_of(relative);
  if (!dir) return std::unexpected(dir.error());
  common::UniqueFd fd(::openat(*dir, std::string(last_name(relative)).c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
  if (!fd.valid()) return std::unexpected(errno);
  return fd;
}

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
                                                const OpenFolder& install_dir, const OpenFolder& state_dir,
                                                const OpenFolder& chunks, std::atomic<std::uint64_t>& done,
                                                const common::CancelFlag& cancel, const OpenFileBudget& budget) {
  auto staging = fresh_staging_folder(state_dir);
  if (!staging) return std::unexpected(std::move(staging.error()));

  BuildResult result;
  result.staged.reserve(plan.to_build.size());
  const auto write_buffer = std::make_unique_for_overwrite<std::uint8_t[]>(kWriteBufferSize);
  std::vector<std::uint8_t> chunk;
  // The build itself holds the staged file it writes, a stored chunk, and
  // the source it reads with the folders of the way there; the batches of
  // staged files waiting for the disk get the rest.
  const std::size_t source_levels = std::clamp<std::size_t>(budget.files() / 8, 1, FolderWalk::kOpenLevels);
  common::UniqueFd source;
  std::uint64_t source_index = 0;
  FolderWalk sources(install_dir.fd(), source_levels);
  Flusher flusher(*staging, cancel, budget.share(1, 3 + source_levels));

  for (std::size_t n = 0; n < plan.to_build.size(); ++n) {
    const std::string& path = plan.to_build[n];
    const FileEntry& entry = manifest.files.at(path);
    const std::string staged_name = fmt::format("{}.tmp", n);
    const auto staged = *staging / staged_name;
    const mode_t mode = path == manifest.launch ? kLaunchMode : kFileMode;
    common::UniqueFd out(
        ::openat(staging->fd(), staged_name.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, mode));
    if (!out.valid() || (::fchmod(out.get(), mode) != 0 && !is_mode_refused(errno))) {
      return std::unexpected(io_error(kCreating, staged, errno));
    }
    StagedWriter writer(std::move(out), write_buffer.get());

    for (const ChunkHash& hash : entry.chunks) {
      if (cancel.is_set()) return std::unexpected(PatchError::cancelled());
      const auto local = plan.chunk_index.empty() ? plan.chunk_index.end() : plan.chunk_index.find(hash);
      if (local != plan.chunk_index.end()) {
        const ChunkSource& from = local->second;
        const std::string& from_relative = plan.sources.at(from.source);
        const auto from_path = full_path(install_dir.path(), from_relative);
        if (!source.valid() || source_index != from.source) {
          auto next = open_source(sources, from_relative);
          if (!next) return std::unexpected(io_error(kOpening, from_path, next.error()));
          source = std::move(*next);  // the previous source closes only now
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
    if (auto added = flusher.add(writer.release(), n, writer.size()); !added) {
      return std::unexpected(std::move(added.error()));
    }
    result.staged.push_back(StagedFile{staged, path});
  }
  // Every staged file is on the disk before the commit can publish it.
  if (auto flushed = flusher.finish(); !flushed) return std::unexpected(std::move(flushed.error()));
  result.staging_dir = std::move(*staging);
  return result;
}

}  // namespace zb::patch
