#pragma once
// The shared state of one downloading phase, and the waits that end when the
// run is cancelled or another download failed for good.
//
// Guarantees: every wait (a request, a body piece, a pause between attempts)
// ends with `Cancelled` within about 100 ms of the cancel flag or the stop
// flag being set.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <vector>

#include "common/http.hpp"
#include "common/result.hpp"
#include "common/task.hpp"
#include "common/url.hpp"
#include "zb-patch/error.hpp"
#include "zb-patch/layout.hpp"
#include "zb-patch/manifest.hpp"

namespace zb::patch {

// The shared state of one downloading phase. The flags only ever go from
// false to true; `downloaded` only grows.
struct FetchContext {
  FetchContext(common::Url manifest_url, OpenFolder chunks, common::HttpClient client,
               std::shared_ptr<const Manifest> manifest, common::CancelFlag cancel, std::uint32_t retries)
      : manifest_url(std::move(manifest_url)),
        chunks(std::move(chunks)),
        client(std::move(client)),
        manifest(std::move(manifest)),
        cancel(std::move(cancel)),
        retries(retries) {}
  FetchContext(const FetchContext&) = delete;
  FetchContext& operator=(const FetchContext&) = delete;

  const common::Url manifest_url;
  // The chunk store, as the run opened it.
  const OpenFolder chunks;
  const common::HttpClient client;
  const std::shared_ptr<const Manifest> manifest;
  // The run's cancel flag, shared with whoever may cancel the run.
  const common::CancelFlag cancel;
  std::atomic<std::uint64_t> downloaded{0};
  const std::uint32_t retries;
  // Set by a worker whose chunk failed for good, so the others stop.
  std::atomic<bool> stop{false};
  // Only tests set this, before the phase starts: called on a worker's thread
  // after `failures` failed attempts of one chunk, just before the pause that
  // precedes the next, so that a test can act while a worker pauses.
  std::function<void(std::uint32_t failures, std::chrono::milliseconds pause)> before_pause;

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
zb::Result<common::TakeResult<W>, PatchError> until_cancelled(const FetchContext& ctx, W&& work) {
  auto r = common::until_cancelled([&ctx] { return ctx.stopped(); }, std::forward<W>(work));
  if (!r) return std::unexpected(PatchError::cancelled());
  if constexpr (std::is_void_v<common::TakeResult<W>>) {
    return {};
  } else {
    return std::move(*r);
  }
}

template <common::Awaitable W>
zb::Result<common::TakeResult<W>, PatchError> until_cancelled_with(const FetchContext& ctx, W&& work,
                                                                   common::Interval& interval) {
  auto r = common::until_cancelled_with([&ctx] { return ctx.stopped(); }, std::forward<W>(work), interval);
  if (!r) return std::unexpected(PatchError::cancelled());
  if constexpr (std::is_void_v<common::TakeResult<W>>) {
    return {};
  } else {
    return std::move(*r);
  }
}

}  // namespace zb::patch
