#include "zb-patch/scan.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <optional>
#include <set>
#include <thread>

#include "common/result.hpp"
#include "parallel_loop.hpp"
#include "zb-patch/install_records.hpp"

namespace zb::patch {

namespace {

// A file the scan must read whole.
struct HashCandidate {
  std::string path;
  Stamp stamp;
  bool leaving = false;  // no longer in the manifest: a removal candidate
};

// What reading one candidate gave; filled by whichever thread read it.
struct HashOutcome {
  bool processed = false;
  std::vector<FileChunk> chunks;
  std::optional<PatchError> error;
};

// A failure that the scan drops: a leaving file of the player's own data that
// cannot be read is simply left alone.
bool is_dropped(const HashCandidate& c, const PatchError& e) {
  return c.leaving && e.kind() != PatchError::Kind::Cancelled && is_saved_data(c.path);
}

// Below this many files the threads cost more than they save.
constexpr std::size_t kParallelStampsFrom = 512;

unsigned helpers_for(unsigned threads, std::size_t items) {
  return static_cast<unsigned>(std::min<std::size_t>(std::max(threads, 1u), std::max<std::size_t>(items, 1)) - 1);
}

// Each candidate read as a one-by-one scan would read it. With several
// threads no file past the lowest failure that counts is started, since
// nothing after it can matter; the caller's walk in list order then meets that
// failure first, as the one-by-one scan would.
std::vector<HashOutcome> hash_candidates(const std::filesystem::path& root, const Chunking& chunking,
                                         const std::vector<HashCandidate>& candidates, std::atomic<std::uint64_t>& done,
                                         const common::CancelFlag& cancel, unsigned threads) {
  std::vector<HashOutcome> outcomes(candidates.size());
  std::atomic<std::size_t> lowest_failure{candidates.size()};
  const auto hash_one = [&](std::size_t i) {
    const HashCandidate& c = candidates[i];
    HashOutcome& out = outcomes[i];
    // A game file may be a link to the file itself; its stamp was measured
    // through it too.
    auto chunks = chunk_file(full_path(root, c.path), chunking, common::FinalLink::follow, &done, &cancel);
    out.processed = true;
    if (chunks) {
      out.chunks = std::move(*chunks);
      return;
    }
    if (!is_dropped(c, chunks.error())) {
      std::size_t seen = lowest_failure.load(std::memory_order_relaxed);
      while (i < seen && !lowest_failure.compare_exchange_weak(seen, i, std::memory_order_relaxed)) {
      }
    }
    out.error = std::move(chunks.error());
  };
  const auto keep_going = [&](std::size_t i) { return i <= lowest_failure.load(std::memory_order_relaxed); };
  if (threads <= 1 || candidates.size() <= 1) {
    for (std::size_t i = 0; i < candidates.size() && keep_going(i); ++i) hash_one(i);
  } else {
    ParallelLoop::run(candidates.size(), helpers_for(threads, candidates.size()), hash_one, keep_going);
  }
  return outcomes;
}

// The stamp of every manifest file, in the manifest's order.
std::vector<std::optional<Stamp>> measure_manifest_stamps(const std::filesystem::path& root, const Manifest& manifest,
                                                          unsigned threads) {
  std::vector<const std::string*> paths;
  paths.reserve(manifest.files.size());
  for (const auto& [path, entry] : manifest.files) paths.push_back(&path);
  std::vector<std::optional<Stamp>> stamps(paths.size());
  const auto measure = [&](std::size_t i) { stamps[i] = measure_stamp(full_path(root, *paths[i])); };
  if (threads <= 1 || paths.size() < kParallelStampsFrom) {
    for (std::size_t i = 0; i < paths.size(); ++i) measure(i);
  } else {
    ParallelLoop::run(paths.size(), helpers_for(threads, paths.size()), measure, [](std::size_t) { return true; });
  }
  return stamps;
}

// Not even a link or a folder: a file on the way counts as gone too.
bool nothing_at(const std::filesystem::path& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) != 0 && (errno == ENOENT || errno == ENOTDIR);
}

}  // namespace

unsigned default_scan_threads() noexcept { return std::max(1u, std::thread::hardware_concurrency()); }

zb::Result<ScanPlan, PatchError> scan_install(const std::filesystem::path& install_dir, const Manifest& manifest,
                                              bool verify, std::atomic<std::uint64_t>& total,
                                              std::atomic<std::uint64_t>& done, const common::CancelFlag& cancel,
                                              unsigned threads) {
  ScanPlan plan;
  const std::optional<InstallState> record = load_state(install_dir);
  const InstallState* trusted = verify || !record ? nullptr : &*record;
  const bool same_chunking = trusted != nullptr && trusted->manifest.chunking == manifest.chunking;

  std::vector<HashCandidate> candidates;
  const std::vector<std::optional<Stamp>> manifest_stamps = measure_manifest_stamps(install_dir, manifest, threads);
  std::size_t index = 0;
  for (const auto& [path, entry] : manifest.files) {
    const std::optional<Stamp>& stamp = manifest_stamps[index++];
    if (!stamp) {
      plan.to_build.push_back(path);
      continue;
    }
    if (same_chunking) {
      const auto old_entry = trusted->manifest.files.find(path);
      const auto old_stamp = trusted->stamps.find(path);
      if (old_entry != trusted->manifest.files.end() && old_entry->second == entry &&
          old_stamp != trusted->stamps.end() && old_stamp->second == *stamp) {
        plan.stamps.emplace(path, *stamp);
        continue;
      }
    }
    candidates.push_back({path, *stamp, false});
  }

  std::set<std::string> leaving;
  if (record) {
    for (const auto& [path, entry] : record->manifest.files) leaving.insert(path);
  }
  if (const PendingStatus pending = load_pending(install_dir); const Pending* p = pending.pending()) {
    leaving.insert(p->files.begin(), p->files.end());
  }
  for (const auto& path : leaving) {
    if (manifest.files.contains(path)) continue;
    const auto full = full_path(install_dir, path);
    if (const auto stamp = measure_stamp(full)) {
      candidates.push_back({path, *stamp, true});
    } else if (nothing_at(full)) {
      plan.gone.push_back(path);
    }
  }

  std::uint64_t bytes = 0;
  for (const auto& c : candidates) bytes += c.stamp.size;
  total.store(bytes, std::memory_order_relaxed);

  std::vector<HashOutcome> outcomes =
      hash_candidates(install_dir, manifest.chunking, candidates, done, cancel, threads);

  for (std::size_t i = 0; i < candidates.size(); ++i) {
    const HashCandidate& c = candidates[i];
    HashOutcome& out = outcomes[i];
    // Only a failure earlier in the list leaves a file unread, and the walk
    // returns that failure first.
    if (!out.processed) return std::unexpected(PatchError::cancelled());
    if (out.error) {
      if (is_dropped(c, *out.error)) continue;
      return std::unexpected(std::move(*out.error));
    }
    const std::uint64_t source = plan.sources.size();
    plan.sources.push_back(full_path(install_dir, c.path));
    for (const FileChunk& chunk : out.chunks) {
      plan.chunk_index.try_emplace(chunk.hash, ChunkSource{source, chunk.offset, chunk.length});
    }
    if (!c.leaving) {
      if (same_chunks(out.chunks, manifest.files.at(c.path).chunks)) {
        plan.stamps.emplace(c.path, c.stamp);
      } else {
        plan.to_build.push_back(c.path);
      }
      continue;
    }
    bool matches_record = false;
    if (record) {
      const auto old_entry = record->manifest.files.find(c.path);
      matches_record = old_entry != record->manifest.files.end() && same_chunks(out.chunks, old_entry->second.chunks);
    }
    if (is_saved_data(c.path) && !matches_record) continue;  // the player's own: stays
    plan.removals.push_back(c.path);
  }

  std::sort(plan.to_build.begin(), plan.to_build.end());
  plan.files_checked = manifest.files.size();
  return plan;
}

}  // namespace zb::patch
