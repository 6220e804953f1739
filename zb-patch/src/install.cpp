#include "zb-patch/install.hpp"

#include <unordered_set>

#include "common/result.hpp"
#include "zb-patch/build.hpp"
#include "zb-patch/commit.hpp"
#include "zb-patch/fetch.hpp"
#include "zb-patch/layout.hpp"
#include "zb-patch/open_files.hpp"
#include "zb-patch/rules.hpp"
#include "zb-patch/runtime.hpp"
#include "zb-patch/scan.hpp"
#include "zb-patch/store.hpp"

namespace zb::patch {

namespace {

// Each needed chunk once, in the order the files to build first need it,
// leaving out what the build can copy from files on disk.
std::vector<ChunkHash> needed_chunks(const ScanPlan& plan, const Manifest& manifest) {
  std::vector<ChunkHash> needed;
  std::unordered_set<ChunkHash> taken;
  for (const auto& path : plan.to_build) {
    for (const ChunkHash& hash : manifest.files.at(path).chunks) {
      if (plan.chunk_index.contains(hash) || !taken.insert(hash).second) continue;
      needed.push_back(hash);
    }
  }
  return needed;
}

std::uint64_t build_total(const ScanPlan& plan, const Manifest& manifest) {
  std::uint64_t total = 0;
  for (const auto& path : plan.to_build) total += manifest.files.at(path).size;
  return total;
}

// A phase task's own failure (it threw, or the runtime shut down first) is
// an error of the run; otherwise the phase's result.
template <class T>
zb::Result<T, PatchError> phase_result(zb::Result<zb::Result<T, PatchError>, common::TaskFailure> outcome) {
  if (!outcome) return std::unexpected(background_task_error(outcome.error().text()));
  return std::move(*outcome);
}

}  // namespace

PatchOptions patch_options(bool verify) {
  PatchOptions options;
  options.verify = verify;
  return options;
}

zb::Result<PatchSummary, PatchError> run_patch(const common::HttpClient& client,
                                               const std::filesystem::path& install_dir,
                                               const common::Url& manifest_url,
                                               std::shared_ptr<const Manifest> manifest,
                                               const PatchOptions& options, const ProgressSink& sink) {
  auto valid = ValidManifest::validated(std::move(manifest));
  if (!valid) return std::unexpected(std::move(valid.error()));
  return run_patch(client, install_dir, manifest_url, *valid, options, sink);
}

zb::Result<PatchSummary, PatchError> run_patch(const common::HttpClient& client,
                                               const std::filesystem::path& install_dir,
                                               const common::Url& manifest_url, const ValidManifest& valid,
                                               const PatchOptions& options, const ProgressSink& sink) {
  const std::shared_ptr<const Manifest>& manifest = valid.shared();
  auto locked = prepare_install(install_dir);
  if (!locked) return std::unexpected(std::move(locked.error()));
  // From here the lock is held until this function returns, on every path,
  // and the run works inside the install folder and the state folder it
  // locked, never again by path: a folder moved, swapped or linked in their
  // place meanwhile changes nothing anywhere else.
  const auto lock = std::make_shared<const InstallLock>(std::move(*locked));
  auto chunks = open_own_folder(lock->state_dir(), kChunksDirName);
  if (!chunks) return std::unexpected(std::move(chunks.error()));
  // What the run may hold open besides, for every phase.
  const OpenFileBudget budget = OpenFileBudget::left_now();

  common::Runtime& rt = runtime_here();
  const auto done = std::make_shared<std::atomic<std::uint64_t>>(0);
  const auto total = std::make_shared<std::atomic<std::uint64_t>>(0);
  const common::CancelFlag cancel = options.cancel;

  // Scanning.
  auto scan_task =
      common::spawn(rt.blocking(), [lock, valid, verify = options.verify, done, total, cancel, budget] {
        return scan_install(lock->install_dir(), lock->state_dir(), valid, verify, *total, *done, cancel,
                            default_scan_threads(), budget);
      });
  auto scanned = phase_result(await_with_progress(scan_task, PatchPhase::scanning, ProgressCounter::shared(done),
                                                  ProgressCounter::shared(total), sink));
  if (!scanned) return std::unexpected(std::move(scanned.error()));
  auto plan = std::make_shared<ScanPlan>(std::move(*scanned));

  // Planning, on this thread.
  const std::vector<ChunkHash> needed = needed_chunks(*plan, *manifest);
  auto downloads = plan_downloads(*chunks, *manifest, needed);
  if (!downloads) return std::unexpected(std::move(downloads.error()));

  // Downloading: always run, so that a cancel made before it is still seen.
  auto ctx =
      std::make_shared<FetchContext>(manifest_url, std::move(*chunks), client, manifest, cancel, options.retries);
  const std::uint64_t chunks_downloaded = downloads->to_fetch.size();
  auto fetch_task = common::spawn(rt.commands(), [to_fetch = std::move(downloads->to_fetch), ctx,
                                                  workers = options.parallel_downloads, budget]() mutable {
    return fetch_chunks(std::move(to_fetch), ctx, workers, budget);
  });
  auto fetched = phase_result(await_with_progress(fetch_task, PatchPhase::downloading,
                                                  ProgressCounter::shared(ctx, &ctx->downloaded),
                                                  ProgressCounter::fixed(downloads->total_bytes), sink));
  // The connections are not needed again: what they hold open is the
  // build's.
  client.close_idle_connections();
  if (!fetched) return std::unexpected(std::move(fetched.error()));

  // Building.
  done->store(0, std::memory_order_relaxed);
  const std::uint64_t to_build_bytes = build_total(*plan, *manifest);
  std::shared_ptr<const ScanPlan> shared_plan = std::move(plan);
  auto build_task = common::spawn(rt.blocking(), [manifest, shared_plan, lock, ctx, done, cancel, budget] {
    return build_files(*manifest, *shared_plan, lock->install_dir(), lock->state_dir(), ctx->chunks, *done, cancel,
                       budget);
  });
  auto built = phase_result(await_with_progress(build_task, PatchPhase::building, ProgressCounter::shared(done),
                                                ProgressCounter::fixed(to_build_bytes), sink));
  if (!built) return std::unexpected(std::move(built.error()));

  // Finalizing: no longer cancellable.
  sink(Progress{PatchPhase::finalizing, 0, 0});
  const std::uint64_t bytes_reused = built->bytes_reused;
  auto staging = std::make_shared<const OpenFolder>(std::move(built->staging_dir));
  auto commit_task = common::spawn(rt.blocking(), [manifest, shared_plan, lock, staging, budget,
                                                   staged = std::move(built->staged)]() mutable {
    return commit_update(lock->install_dir(), lock->state_dir(), *manifest, *shared_plan, *staging,
                         std::move(staged), budget);
  });
  auto summary = phase_result(commit_task.join());
  if (!summary) return std::unexpected(std::move(summary.error()));

  summary->chunks_downloaded = chunks_downloaded;
  summary->bytes_downloaded = ctx->downloaded.load(std::memory_order_relaxed);
  summary->bytes_reused = bytes_reused;
  return std::move(*summary);
}

}  // namespace zb::patch
