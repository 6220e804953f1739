#pragma once
// The fetcher of the downloading phase: the chunks of the download plan
// fetched in parallel, each checked and then stored under its final name.
//
// Guarantees:
// - A chunk file exists under its final name (64 hex digits) in the chunk
//   store only after its bytes were hashed and matched, and got there by one
//   rename of its `.part` file.
// - Nothing that was stored is undone on failure: chunk files, `.part` files
//   and the `downloaded` count stay for the next attempt or run.
// Not guaranteed: the order in which chunks finish.
#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <vector>

#include "common/result.hpp"
#include "zb-patch/chunk_hash.hpp"
#include "zb-patch/error.hpp"
#include "zb-patch/fetch_context.hpp"
#include "zb-patch/open_files.hpp"

namespace zb::patch {

// Fetches, verifies and stores one chunk, with ctx.retries further attempts
// after failures and pauses of 500 ms doubling up to 8 s between them.
zb::Result<void, PatchError> fetch_one_chunk(FetchContext& ctx, const ChunkHash& hash);

// What one download worker holds open at once: its connection with the pair
// of sockets the HTTP layer wakes its wait by, a name lookup's pair while it
// connects, and the part file it writes.
inline constexpr std::size_t kFilesPerDownload = 6;

// Runs max(parallel_downloads, 1) workers over the list, no more than the
// budget has room for, each taking the next chunk from one queue. The result
// is the first error other than `Cancelled` to arrive, `Cancelled` when
// every error was one, or success.
zb::Result<void, PatchError> fetch_chunks(std::vector<ChunkHash> to_fetch, std::shared_ptr<FetchContext> ctx,
                                          std::uint64_t parallel_downloads,
                                          const OpenFileBudget& budget = OpenFileBudget::left_now());

}  // namespace zb::patch
