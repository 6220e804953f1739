#pragma once
// The downloading phase: the chunk store, the download plan, one chunk's
// resumable download, and the fetcher that runs the downloads in parallel.
//
// Guarantees:
// - A chunk file exists under its final name (64 hex digits) in the chunk
//   store only after its bytes were hashed and matched, and got there by one
//   rename of its `.part` file.
// - A partial download is continued only when the server answers 206 with a
//   Content-Range that begins "bytes {have}-"; any other 2xx starts it over.
// - Every wait (a request, a body piece, a pause between attempts) ends with
//   `Cancelled` within about 100 ms of the cancel flag or the stop flag being
//   set; what was received until then stays in the `.part` file.
// - Nothing that was stored is undone on failure: chunk files, `.part` files
//   and the `downloaded` count stay for the next attempt or run.
// Not guaranteed: the order in which chunks finish.
#include <atomic>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string_view>
#include <vector>

#include "common/http.hpp"
#include "common/task.hpp"
#include "common/url.hpp"
#include "zb-patch/chunk_hash.hpp"
#include "zb-patch/error.hpp"
#include "zb-patch/manifest.hpp"

namespace zb::patch {

// --- chunk store -------------------------------------------------------------

// chunks_dir/<64 hex>
std::filesystem::path chunk_path(const std::filesystem::path& chunks_dir, const ChunkHash& hash);
// chunks_dir/<64 hex>.part
std::filesystem::path chunk_part_path(const std::filesystem::path& chunks_dir, const ChunkHash& hash);

// Feeds a store file's whole content to `hasher`, read in pieces so that
// memory stays bounded; the error of a failed open or read (the hasher then
// holds a prefix). Only a regular file is read: a final link is refused
// (ELOOP), a folder is EISDIR, and a pipe never makes it wait for a writer.
std::expected<void, IoError> hash_file_into(const std::filesystem::path& path, Hasher& hasher);

// A store file's length from its own metadata; 0 when it cannot be had or
// the name is a symbolic link, which is no file of the store's.
std::uint64_t file_length_or_zero(const std::filesystem::path& path);

struct DownloadPlan {
  std::vector<ChunkHash> to_fetch;  // in the order of the needed list
  std::uint64_t total_bytes = 0;    // still to receive, part files counted

  bool operator==(const DownloadPlan&) const = default;
};

// For each needed chunk in order: a stored chunk file that hashes to its name
// is kept; one that does not, or has another length, is deleted unread, and so
// is a link or any other entry that is no regular file or folder (a failed
// deletion is Io "removing"); every other chunk is listed with its size less
// its part file's length.
// `Manifest` "no size for chunk {}" for a chunk missing from chunk_sizes.
std::expected<DownloadPlan, PatchError> plan_downloads(const std::filesystem::path& chunks_dir,
                                                       const Manifest& manifest,
                                                       const std::vector<ChunkHash>& needed);

// --- fetch context -----------------------------------------------------------

// The shared state of one downloading phase. The flags only ever go from
// false to true; `downloaded` only grows.
struct FetchContext {
  FetchContext(common::Url manifest_url, std::filesystem::path chunks_dir, common::HttpClient client,
               std::shared_ptr<const Manifest> manifest, common::CancelFlag cancel, std::uint32_t retries)
      : manifest_url(std::move(manifest_url)),
        chunks_dir(std::move(chunks_dir)),
        client(std::move(client)),
        manifest(std::move(manifest)),
        cancel(std::move(cancel)),
        retries(retries) {}
  FetchContext(const FetchContext&) = delete;
  FetchContext& operator=(const FetchContext&) = delete;

  const common::Url manifest_url;
  const std::filesystem::path chunks_dir;
  const common::HttpClient client;
  const std::shared_ptr<const Manifest> manifest;
  // The run's cancel flag, shared with whoever may cancel the run.
  const common::CancelFlag cancel;
  std::atomic<std::uint64_t> downloaded{0};
  const std::uint32_t retries;
  // Set by a worker whose chunk failed for good, so the others stop.
  std::atomic<bool> stop{false};

  // The cancel flag, then the stop flag.
  bool stopped() const noexcept {
    return cancel.is_set() || stop.load(std::memory_order_relaxed);
  }
  // Both flags, for a request's cancel flags.
  std::vector<const std::atomic<bool>*> flags() const { return {cancel.get(), &stop}; }
};

// Waits for `work` (an awaitable of common/task.hpp, such as common::Sleep):
// `Cancelled` at once when stopped() on entry (the work is not taken), else
// the work's outcome, or `Cancelled` at the first 100 ms tick at which
// stopped() holds. A work ready at the same moment as a tick wins.
template <common::Awaitable W>
std::expected<common::TakeResult<W>, PatchError> until_cancelled(const FetchContext& ctx, W&& work) {
  auto r = common::until_cancelled([&ctx] { return ctx.stopped(); }, std::forward<W>(work));
  if (!r) return std::unexpected(PatchError::cancelled());
  if constexpr (std::is_void_v<common::TakeResult<W>>) {
    return {};
  } else {
    return std::move(*r);
  }
}

template <common::Awaitable W>
std::expected<common::TakeResult<W>, PatchError> until_cancelled_with(const FetchContext& ctx, W&& work,
                                                                      common::Interval& interval) {
  auto r = common::until_cancelled_with([&ctx] { return ctx.stopped(); }, std::forward<W>(work), interval);
  if (!r) return std::unexpected(PatchError::cancelled());
  if constexpr (std::is_void_v<common::TakeResult<W>>) {
    return {};
  } else {
    return std::move(*r);
  }
}

// --- one chunk ---------------------------------------------------------------

// True when `value` is present and begins with "bytes {offset}-".
bool content_range_matches(std::optional<std::string_view> value, std::uint64_t offset);

// One attempt to bring the chunk at `url` into `part`: continues a shorter
// part file where the server confirms it, starts over otherwise, and returns
// the BLAKE3 digest of the part file's whole content. A part file already
// `size` long is hashed without a request. Adds every body byte it writes to
// ctx.downloaded. Neither renames nor retries.
std::expected<ChunkHash, PatchError> download_chunk(FetchContext& ctx, const common::Url& url,
                                                    const std::filesystem::path& part, std::uint64_t size);

// --- the fetcher -------------------------------------------------------------

// Fetches, verifies and stores one chunk, with ctx.retries further attempts
// after failures and pauses of 500 ms doubling up to 8 s between them.
std::expected<void, PatchError> fetch_one_chunk(FetchContext& ctx, const ChunkHash& hash);

// Runs max(parallel_downloads, 1) workers over the list, each taking the next
// chunk from one queue. The result is the first error other than `Cancelled`
// to arrive, `Cancelled` when every error was one, or success.
std::expected<void, PatchError> fetch_chunks(std::vector<ChunkHash> to_fetch, std::shared_ptr<FetchContext> ctx,
                                             std::uint64_t parallel_downloads);

}  // namespace zb::patch
