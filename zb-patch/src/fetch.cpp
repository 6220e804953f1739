// The downloading phase: workers take chunks from one queue, download each
// with retries, check it and rename it into the store.
//
// Each worker is a task of the runtime's command pool, which grows on demand,
// so a worker blocked in a transfer or a pause never holds up another. File
// renames and removals run inline on the worker's own thread.
#include <fcntl.h>
#include <stdio.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <deque>
#include <string>
#include <stdexcept>

#include <fmt/format.h>

#include "common/result.hpp"
#include "common/task_sync.hpp"
#include "zb-patch/chunk_url.hpp"
#include "zb-patch/download.hpp"
#include "zb-patch/fetch.hpp"
#include "zb-patch/runtime.hpp"
#include "zb-patch/store.hpp"

namespace zb::patch {

namespace {

constexpr std::string_view kNoSize = "no size for chunk {}";
constexpr std::string_view kMismatch = "{} does not match its hash";
constexpr std::string_view kWorkerFailed = "download worker failed: {}";
constexpr std::string_view kQueueLockName = "queue lock";

constexpr std::chrono::milliseconds kFirstPause{250};
constexpr std::uint32_t kLongestPauseShift = 5;

using DownloadQueue = common::NamedMutex<std::deque<ChunkHash>>;

// 500 ms after the first failure, doubling up to 8 s.
std::chrono::milliseconds pause_after(std::uint32_t failures) {
  return kFirstPause * (1u << std::min(failures, kLongestPauseShift));
}

std::optional<ChunkHash> take_next(DownloadQueue& queue) {
  auto guard = queue.lock();
  // Only a holder that threw poisons the lock; the worker task then fails
  // with a message that names the lock.
  if (!guard) throw std::runtime_error(guard.error().text());
  if ((*guard)->empty()) return std::nullopt;
  const ChunkHash next = (*guard)->front();
  (*guard)->pop_front();
  return next;
}

zb::Result<void, PatchError> download_worker(FetchContext& ctx, DownloadQueue& queue) {
  for (;;) {
    if (ctx.stopped()) return std::unexpected(PatchError::cancelled());
    const auto hash = take_next(queue);
    if (!hash) return {};
    if (auto fetched = fetch_one_chunk(ctx, *hash); !fetched) {
      ctx.stop.store(true, std::memory_order_relaxed);
      return fetched;
    }
  }
}

}  // namespace

zb::Result<void, PatchError> fetch_one_chunk(FetchContext& ctx, const ChunkHash& hash) {
  const auto size = ctx.manifest->chunk_sizes.find(hash);
  if (size == ctx.manifest->chunk_sizes.end()) {
    return std::unexpected(PatchError::manifest(fmt::format(fmt::runtime(kNoSize), hash)));
  }
  auto url = chunk_url(ctx.manifest_url, ctx.manifest->chunk_base, hash);
  if (!url) return std::unexpected(std::move(url.error()));
  const int chunks = ctx.chunks.fd();
  const std::string part = chunk_part_name(hash);

  for (std::uint32_t failures = 0;;) {
    auto digest = download_chunk(ctx, *url, part, size->second);
    if (!digest && digest.error().kind() == PatchError::Kind::Cancelled) return std::unexpected(digest.error());
    if (digest && *digest == hash) {
      const std::string stored = chunk_name(hash);
      if (::renameat(chunks, part.c_str(), chunks, stored.c_str()) != 0) {
        return std::unexpected(io_error(kStoring, ctx.chunks / stored, errno));
      }
      return {};
    }
    // After a mismatch the next attempt starts from the first byte: the
    // bytes on disk are wrong.
    if (digest && ::unlinkat(chunks, part.c_str(), 0) != 0) {
      return std::unexpected(io_error(kRemoving, ctx.chunks / part, errno));
    }
    PatchError attempt = digest ? PatchError::integrity(fmt::format(fmt::runtime(kMismatch), url->href()))
                                : std::move(digest.error());

    ++failures;
    // A flag seen here reports the attempt's own error, not Cancelled, so
    // that a real failure is not hidden behind a cancel that came with it.
    if (failures > ctx.retries || ctx.stopped()) return std::unexpected(std::move(attempt));
    const auto pause = pause_after(failures);
    if (ctx.before_pause) ctx.before_pause(failures, pause);
    if (!until_cancelled(ctx, common::Sleep(pause))) {
      return std::unexpected(PatchError::cancelled());
    }
  }
}

zb::Result<void, PatchError> fetch_chunks(std::vector<ChunkHash> to_fetch, std::shared_ptr<FetchContext> ctx,
                                          std::uint64_t parallel_downloads, const OpenFileBudget& budget) {
  // No more workers than chunks, each a thread to start, but always one, so
  // that a cancel made before is still seen.
  const std::uint64_t count = budget.users(
      std::clamp<std::uint64_t>(parallel_downloads, 1, std::max<std::uint64_t>(to_fetch.size(), 1)),
      kFilesPerDownload);
  auto queue = std::make_shared<DownloadQueue>(std::string(kQueueLockName),
                                               std::deque<ChunkHash>(to_fetch.begin(), to_fetch.end()));
  to_fetch.clear();

  // Every worker starts before any is awaited.
  common::JoinSet<zb::Result<void, PatchError>> workers;
  for (std::uint64_t i = 0; i < count; ++i) {
    workers.spawn(runtime_here().commands(), [ctx, queue] { return download_worker(*ctx, *queue); });
  }

  // No worker is aborted: each sees the stop flag within a tick and ends.
  std::optional<PatchError> kept;
  while (auto outcome = workers.join_next()) {
    std::optional<PatchError> candidate;
    if (!*outcome) {
      candidate = PatchError::http(fmt::format(fmt::runtime(kWorkerFailed), outcome->error().text()));
    } else if (!**outcome) {
      candidate = std::move(outcome->value().error());
    }
    if (!candidate) continue;
    if (!kept || kept->kind() == PatchError::Kind::Cancelled) kept = std::move(candidate);
  }
  if (kept) return std::unexpected(std::move(*kept));
  return {};
}

}  // namespace zb::patch
