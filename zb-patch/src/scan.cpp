#include "zb-patch/scan.hpp"

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <functional>
#include <optional>
#include <set>

#include "common/cpu_count.hpp"
#include "common/result.hpp"
#include "common/unique_fd.hpp"
#include "dir_ops.hpp"
#include "parallel_loop.hpp"
#include "regular_file.hpp"
#include "zb-patch/install_records.hpp"

namespace zb::patch {

namespace {

// A file the scan must read whole.
struct HashCandidate {
  std::string path;
  Stamp stamp;
  bool leaving = false;  // no longer in the manifest: a removal candidate
  // The install record's entry for the path, when the record has the
  // manifest's chunking: where the chunks were when it was written.
  const FileEntry* recorded = nullptr;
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
// Stamps measured by one walk: neighbours in path order share folders.
constexpr std::size_t kStampsPerWalk = 64;

// ENOTDIR: a folder on the way is a file. ENAMETOOLONG, here always of a
// single name: no file can have it.
bool is_absent(int err) { return err == ENOENT || err == ENOTDIR || err == ENAMETOOLONG; }

// The stamp of a manifest file; none also when it cannot be looked at.
std::optional<Stamp> stamp_below(FolderWalk& walk, const std::string& relative) {
  const auto dir = walk.parent_of(relative);
  if (!dir) return std::nullopt;
  struct stat st {};
  if (::fstatat(*dir, std::string(last_name(relative)).c_str(), &st, 0) != 0) return std::nullopt;
  return stamp_of(st);
}

// What a path that left the manifest holds.
struct LeavingLook {
  std::optional<Stamp> stamp;  // a regular file, read as a candidate
  bool gone = false;           // nothing at all there, not even a link
  int error = 0;               // what stands there cannot be looked at

  static LeavingLook nothing() { return {std::nullopt, true, 0}; }
  static LeavingLook failed(int err) { return {std::nullopt, false, err}; }
};

// A folder, a pipe or a link that leads nowhere is no file of the game's
// and is left alone; only what cannot be looked at at all is an error.
LeavingLook look_at_leaving(FolderWalk& walk, const std::string& relative) {
  const auto dir = walk.parent_of(relative);
  if (!dir) return is_absent(dir.error()) ? LeavingLook::nothing() : LeavingLook::failed(dir.error());
  const std::string name(last_name(relative));
  struct stat st {};
  if (::fstatat(*dir, name.c_str(), &st, 0) == 0) return {stamp_of(st), false, 0};
  if (::fstatat(*dir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) return {};
  return is_absent(errno) ? LeavingLook::nothing() : LeavingLook::failed(errno);
}

// The recorded entry as chunks with their places; none when a size is
// missing, which a record that passed the manifest rules never lacks.
std::optional<std::vector<FileChunk>> recorded_chunks(const FileEntry& entry,
                                                      const std::map<ChunkHash, std::uint32_t>& sizes) {
  std::vector<FileChunk> chunks;
  chunks.reserve(entry.chunks.size());
  std::uint64_t offset = 0;
  for (const ChunkHash& hash : entry.chunks) {
    const auto size = sizes.find(hash);
    if (size == sizes.end()) return std::nullopt;
    chunks.push_back(FileChunk{hash, offset, size->second});
    offset += size->second;
  }
  return chunks;
}

// Opens the candidate one folder at a time below the open install folder
// and cuts it, along its recorded chunks when there are any. A game file may
// be a link to the file itself; its stamp was measured through it too.
zb::Result<std::vector<FileChunk>, PatchError> chunk_candidate(int root, const std::filesystem::path& install_dir,
                                                               const HashCandidate& c, const Manifest& manifest,
                                                               const Manifest* guide,
                                                               std::atomic<std::uint64_t>& done,
                                                               const common::CancelFlag& cancel) {
  const auto full = full_path(install_dir, c.path);
  FolderWalk walk(root);
  const auto dir = walk.parent_of(c.path);
  if (!dir) return std::unexpected(io_error(kOpening, full, dir.error()));
  auto file = open_regular_at(*dir, std::string(last_name(c.path)).c_str(), common::FinalLink::follow);
  if (!file) return std::unexpected(io_error(kOpening, full, std::move(file.error())));
  if (c.recorded != nullptr && guide != nullptr) {
    if (const auto recorded = recorded_chunks(*c.recorded, guide->chunk_sizes)) {
      return chunk_open_file_along(file->fd.get(), full, manifest.chunking, *recorded, &done, &cancel);
    }
  }
  return chunk_open_file(file->fd.get(), full, manifest.chunking, &done, &cancel);
}

unsigned helpers_for(unsigned threads, std::size_t items) {
  return static_cast<unsigned>(std::min<std::size_t>(std::max(threads, 1u), std::max<std::size_t>(items, 1)) - 1);
}

// Each candidate read as a one-by-one scan would read it. With several
// threads no file past the lowest failure that counts is started, since
// nothing after it can matter; the caller's walk in list order then meets that
// failure first, as the one-by-one scan would.
std::vector<HashOutcome> hash_candidates(int root, const std::filesystem::path& install_dir, const Manifest& manifest,
                                         const Manifest* guide, const std::vector<HashCandidate>& candidates,
                                         std::atomic<std::uint64_t>& done, const common::CancelFlag& cancel,
                                         unsigned threads) {
  std::vector<HashOutcome> outcomes(candidates.size());
  std::atomic<std::size_t> lowest_failure{candidates.size()};
  const auto hash_one = [&](std::size_t i) {
    const HashCandidate& c = candidates[i];
    HashOutcome& out = outcomes[i];
    auto chunks = chunk_candidate(root, install_dir, c, manifest, guide, done, cancel);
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

// The stamp of every manifest file, in the manifest's order. `beside` runs
// on one of the threads meanwhile.
std::vector<std::optional<Stamp>> measure_manifest_stamps(int root, const Manifest& manifest, unsigned threads,
                                                          const std::function<void()>& beside) {
  std::vector<const std::string*> paths;
  paths.reserve(manifest.files.size());
  for (const auto& [path, entry] : manifest.files) paths.push_back(&path);
  std::vector<std::optional<Stamp>> stamps(paths.size());
  const auto measure = [&](std::size_t from, std::size_t to) {
    FolderWalk walk(root);
    for (std::size_t i = from; i < to; ++i) stamps[i] = stamp_below(walk, *paths[i]);
  };
  if (threads <= 1 || paths.size() < kParallelStampsFrom) {
    beside();
    measure(0, paths.size());
  } else {
    // Index 0 is `beside`, each other one a walk.
    const std::size_t walks = (paths.size() + kStampsPerWalk - 1) / kStampsPerWalk;
    ParallelLoop::run(
        walks + 1, helpers_for(threads, walks + 1),
        [&](std::size_t i) {
          if (i == 0) {
            beside();
            return;
          }
          const std::size_t w = i - 1;
          measure(w * kStampsPerWalk, std::min(paths.size(), (w + 1) * kStampsPerWalk));
        },
        [](std::size_t) { return true; });
  }
  return stamps;
}

// Both records as a run reads them.
struct RunRecords {
  std::optional<RunRecord> state;
  PendingStatus pending = PendingStatus::absent();
};

// `read_records` runs while the manifest files are looked at, which neither
// changes, and is handed the open install folder.
zb::Result<ScanPlan, PatchError> scan_with_records(const std::filesystem::path& install_dir,
                                                   const std::function<RunRecords(int)>& read_records,
                                                   const Manifest& manifest, bool verify,
                                                   std::atomic<std::uint64_t>& total,
                                                   std::atomic<std::uint64_t>& done,
                                                   const common::CancelFlag& cancel, unsigned threads) {
  ScanPlan plan;
  // Every look below goes one name at a time from here, so a path that only
  // a deep install folder makes longer than PATH_MAX is looked at all the same.
  const common::UniqueFd root(::open(install_dir.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (!root.valid()) return std::unexpected(io_error(kOpening, install_dir, errno));
  // Reading a large record takes about as long as looking at the files.
  RunRecords records;
  const std::vector<std::optional<Stamp>> manifest_stamps =
      measure_manifest_stamps(root.get(), manifest, threads, [&] { records = read_records(root.get()); });
  std::optional<RunRecord>& record = records.state;
  const PendingStatus& pending = records.pending;
  RunRecord* trusted = verify || !record ? nullptr : &*record;
  std::size_t stamps_taken = 0;
  const bool same_chunking = trusted != nullptr && trusted->manifest->chunking == manifest.chunking;
  // Where the record's chunks lie guides the hashing, a verify's too: every
  // byte is hashed all the same.
  const Manifest* guide =
      record && record->manifest->chunking == manifest.chunking ? record->manifest.get() : nullptr;
  const auto recorded_entry = [&](const std::string& path) -> const FileEntry* {
    if (guide == nullptr) return nullptr;
    const auto found = guide->files.find(path);
    return found == guide->files.end() ? nullptr : &found->second;
  };

  std::vector<HashCandidate> candidates;
  std::size_t index = 0;
  for (const auto& [path, entry] : manifest.files) {
    const std::optional<Stamp>& stamp = manifest_stamps[index++];
    if (!stamp) {
      plan.to_build.push_back(path);
      continue;
    }
    if (same_chunking) {
      const auto old_entry = trusted->manifest->files.find(path);
      const auto old_stamp = trusted->stamps.find(path);
      if (old_entry != trusted->manifest->files.end() && old_entry->second == entry &&
          old_stamp != trusted->stamps.end() && old_stamp->second == *stamp) {
        // Taken over from the record, so that a run that changes nothing
        // holds each stamp once.
        plan.stamps.insert(plan.stamps.end(), trusted->stamps.extract(old_stamp));
        ++stamps_taken;
        continue;
      }
    }
    candidates.push_back({path, *stamp, false, recorded_entry(path)});
  }

  std::set<std::string> leaving;
  if (record) {
    for (const auto& [path, entry] : record->manifest->files) {
      if (!manifest.files.contains(path)) leaving.insert(path);
    }
  }
  if (const Pending* p = pending.pending()) {
    for (const auto& path : p->files) {
      if (!manifest.files.contains(path)) leaving.insert(path);
    }
  }
  // A file that left the manifest is removed, kept as the player's, or
  // fails the run: one dropped unseen would be named by no record after.
  FolderWalk walk(root.get());
  for (const auto& path : leaving) {
    const LeavingLook look = look_at_leaving(walk, path);
    if (look.stamp) {
      candidates.push_back({path, *look.stamp, true, recorded_entry(path)});
    } else if (look.gone) {
      plan.gone.push_back(path);
    } else if (look.error != 0 && !is_saved_data(path)) {
      return std::unexpected(io_error(kReading, full_path(install_dir, path), look.error));
    }
  }

  std::uint64_t bytes = 0;
  for (const auto& c : candidates) bytes += c.stamp.size;
  total.store(bytes, std::memory_order_relaxed);

  std::vector<HashOutcome> outcomes =
      hash_candidates(root.get(), install_dir, manifest, guide, candidates, done, cancel, threads);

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
      const auto old_entry = record->manifest->files.find(c.path);
      matches_record = old_entry != record->manifest->files.end() && same_chunks(out.chunks, old_entry->second.chunks);
    }
    if (is_saved_data(c.path) && !matches_record) continue;  // the player's own: stays
    plan.removals.push_back(c.path);
  }

  std::sort(plan.to_build.begin(), plan.to_build.end());
  plan.files_checked = manifest.files.size();
  // The record's stamps are those taken over and those left in it.
  const auto same_stamps = [&] {
    if (plan.stamps.size() != stamps_taken + record->stamps.size()) return false;
    return std::all_of(record->stamps.begin(), record->stamps.end(), [&](const auto& recorded) {
      const auto found = plan.stamps.find(recorded.first);
      return found != plan.stamps.end() && found->second == recorded.second;
    });
  };
  plan.record_matches = record && !record->other_stamps &&
                        (record->manifest.get() == &manifest || *record->manifest == manifest) && same_stamps();
  return plan;
}

// A record read on its own, for a manifest that is not the run's.
std::optional<RunRecord> run_record_of(std::optional<InstallState> state) {
  if (!state) return std::nullopt;
  return RunRecord{std::make_shared<const Manifest>(std::move(state->manifest)), std::move(state->stamps)};
}

}  // namespace

// As many as may run at once: one per processor the run may use.
unsigned default_scan_threads() noexcept { return common::usable_cpus(); }

zb::Result<ScanPlan, PatchError> scan_install(const std::filesystem::path& install_dir, const OpenFolder& state_dir,
                                              const ValidManifest& manifest, bool verify,
                                              std::atomic<std::uint64_t>& total, std::atomic<std::uint64_t>& done,
                                              const common::CancelFlag& cancel, unsigned threads) {
  const auto read_records = [&](int root) {
    auto state = load_state(state_dir, manifest);
    const PendingBeside beside{root, &*manifest, state ? state->manifest.get() : nullptr};
    return RunRecords{std::move(state), load_pending(state_dir, beside)};
  };
  return scan_with_records(install_dir, read_records, *manifest, verify, total, done, cancel, threads);
}

zb::Result<ScanPlan, PatchError> scan_install(const std::filesystem::path& install_dir, const Manifest& manifest,
                                              bool verify, std::atomic<std::uint64_t>& total,
                                              std::atomic<std::uint64_t>& done, const common::CancelFlag& cancel,
                                              unsigned threads) {
  const auto read_records = [&](int root) {
    auto state = run_record_of(load_state(install_dir));
    const PendingBeside beside{root, &manifest, state ? state->manifest.get() : nullptr};
    return RunRecords{std::move(state), load_pending(install_dir, beside)};
  };
  return scan_with_records(install_dir, read_records, manifest, verify, total, done, cancel, threads);
}

}  // namespace zb::patch
