#include "zb-patch/scan.hpp"

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "by_path.hpp"
#include "common/cpu_count.hpp"
#include "common/result.hpp"
#include "common/unique_fd.hpp"
#include "dir_ops.hpp"
#include "parallel_loop.hpp"
#include "regular_file.hpp"
#include "zb-patch/install_records.hpp"
#include "zb-patch/rules.hpp"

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
// Stamps measured in one turn of a thread: neighbours in path order share
// folders.
constexpr std::size_t kStampsPerTurn = 64;

// How the scan spreads over threads within its share of open files: each
// thread holds the file it reads and the folders of its walk, and a record
// is read beside them.
struct ScanWork {
  unsigned threads = 1;
  std::size_t walk_levels = FolderWalk::kOpenLevels;

  static ScanWork within(unsigned threads, const OpenFileBudget& budget) {
    constexpr std::size_t kRecordBeside = 1;
    constexpr std::size_t kLeastPerThread = 3;  // a file and two folders
    ScanWork work;
    work.threads = static_cast<unsigned>(budget.users(std::max(threads, 1u), kLeastPerThread, kRecordBeside));
    work.walk_levels = std::min(FolderWalk::kOpenLevels, budget.share(work.threads, kRecordBeside) - 1);
    return work;
  }
};

// A walk for each slot of a loop, kept from one file to the next that the
// slot's thread looks at, so that files of one folder share it.
class SlotWalks {
 public:
  SlotWalks(int root, unsigned slots, std::size_t levels) {
    walks_.reserve(slots);
    for (unsigned i = 0; i < slots; ++i) walks_.emplace_back(root, levels);
  }
  FolderWalk& operator[](unsigned slot) { return walks_.at(slot); }

 private:
  std::vector<FolderWalk> walks_;
};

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
  if (!dir) return is_not_there(dir.error()) ? LeavingLook::nothing() : LeavingLook::failed(dir.error());
  const std::string name(last_name(relative));
  struct stat st {};
  if (::fstatat(*dir, name.c_str(), &st, 0) == 0) return {stamp_of(st), false, 0};
  if (::fstatat(*dir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) return {};
  return is_not_there(errno) ? LeavingLook::nothing() : LeavingLook::failed(errno);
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
zb::Result<std::vector<FileChunk>, PatchError> chunk_candidate(const OpenFolder& root, FolderWalk& walk,
                                                               const HashCandidate& c, const Manifest& manifest,
                                                               const Manifest* guide,
                                                               std::atomic<std::uint64_t>& done,
                                                               const common::CancelFlag& cancel) {
  const auto full = full_path(root.path(), c.path);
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
std::vector<HashOutcome> hash_candidates(const OpenFolder& root, const Manifest& manifest, const Manifest* guide,
                                         const std::vector<HashCandidate>& candidates,
                                         std::atomic<std::uint64_t>& done, const common::CancelFlag& cancel,
                                         const ScanWork& work) {
  std::vector<HashOutcome> outcomes(candidates.size());
  std::atomic<std::size_t> lowest_failure{candidates.size()};
  const unsigned helpers = work.threads <= 1 || candidates.size() <= 1 ? 0 : helpers_for(work.threads, candidates.size());
  SlotWalks walks(root.fd(), helpers + 1, work.walk_levels);
  const auto hash_one = [&](std::size_t i, unsigned slot) {
    const HashCandidate& c = candidates[i];
    HashOutcome& out = outcomes[i];
    auto chunks = chunk_candidate(root, walks[slot], c, manifest, guide, done, cancel);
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
  if (helpers == 0) {
    for (std::size_t i = 0; i < candidates.size() && keep_going(i); ++i) hash_one(i, 0);
  } else {
    ParallelLoop::run_in_slots(candidates.size(), helpers, hash_one, keep_going);
  }
  return outcomes;
}

// The stamp of every manifest file, in the manifest's order. `beside` runs
// on one of the threads meanwhile.
std::vector<std::optional<Stamp>> measure_manifest_stamps(int root, const Manifest& manifest, const ScanWork& work,
                                                          const std::function<void()>& beside) {
  std::vector<const std::string*> paths;
  paths.reserve(manifest.files.size());
  for (const auto& [path, entry] : manifest.files) paths.push_back(&path);
  std::vector<std::optional<Stamp>> stamps(paths.size());
  const auto measure = [&](FolderWalk& walk, std::size_t from, std::size_t to) {
    for (std::size_t i = from; i < to; ++i) stamps[i] = stamp_below(walk, *paths[i]);
  };
  if (work.threads <= 1 || paths.size() < kParallelStampsFrom) {
    beside();
    FolderWalk walk(root, work.walk_levels);
    measure(walk, 0, paths.size());
  } else {
    // Index 0 is `beside`, each other one a turn.
    const std::size_t turns = (paths.size() + kStampsPerTurn - 1) / kStampsPerTurn;
    const unsigned helpers = helpers_for(work.threads, turns + 1);
    SlotWalks walks(root, helpers + 1, work.walk_levels);
    ParallelLoop::run_in_slots(
        turns + 1, helpers,
        [&](std::size_t i, unsigned slot) {
          if (i == 0) {
            beside();
            return;
          }
          const std::size_t t = i - 1;
          measure(walks[slot], t * kStampsPerTurn, std::min(paths.size(), (t + 1) * kStampsPerTurn));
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

// One scan, step by step: the manifest's files looked at while the records
// are read, each sorted into built, trusted or to be read; the files that
// left the manifest looked at; every file to read hashed; what each gave
// put into the plan; and whether the record would stay the same.
class Scan {
 public:
  Scan(const OpenFolder& root, const Manifest& manifest, bool verify, std::atomic<std::uint64_t>& done,
       const common::CancelFlag& cancel, ScanWork work)
      : root_(root), manifest_(manifest), verify_(verify), done_(done), cancel_(cancel), work_(work) {}

  // `read_records` runs while the manifest files are looked at, which
  // neither changes, and is handed the open install folder.
  zb::Result<ScanPlan, PatchError> run(const std::function<RunRecords(int)>& read_records,
                                       std::atomic<std::uint64_t>& total) {
    // Reading a large record takes about as long as looking at the files.
    const std::vector<std::optional<Stamp>> stamps =
        measure_manifest_stamps(root_.fd(), manifest_, work_, [&] { records_ = read_records(root_.fd()); });
    std::optional<RunRecord>& record = records_.state;
    // Where the record's chunks lie guides the hashing, a verify's too: every
    // byte is hashed all the same.
    if (record && record->manifest->chunking == manifest_.chunking) guide_ = record->manifest.get();
    if (!verify_ && guide_ != nullptr) trusted_ = &*record;

    sort_manifest_files(stamps);
    if (auto looked = look_at_leaving_files(); !looked) return std::unexpected(std::move(looked.error()));

    std::uint64_t bytes = 0;
    for (const auto& c : candidates_) bytes += c.stamp.size;
    total.store(bytes, std::memory_order_relaxed);
    auto outcomes = hash_candidates(root_, manifest_, guide_, candidates_, done_, cancel_, work_);
    if (auto taken = take_outcomes(outcomes); !taken) return std::unexpected(std::move(taken.error()));

    std::sort(plan_.to_build.begin(), plan_.to_build.end());
    plan_.files_checked = manifest_.files.size();
    plan_.record_matches = record_unchanged();
    return std::move(plan_);
  }

 private:
  // The install record's entry for a path, when the record guides.
  const FileEntry* recorded_entry(const std::string& path) const {
    if (guide_ == nullptr) return nullptr;
    const auto found = guide_->files.find(path);
    return found == guide_->files.end() ? nullptr : &found->second;
  }

  // A manifest file without a stamp is built; one whose entry and stamp
  // are the trusted record's is taken as it is; any other is read.
  void sort_manifest_files(const std::vector<std::optional<Stamp>>& stamps) {
    std::size_t index = 0;
    for (const auto& [path, entry] : manifest_.files) {
      const std::optional<Stamp>& stamp = stamps[index++];
      if (!stamp) {
        plan_.to_build.push_back(path);
        continue;
      }
      if (trusted_ != nullptr) {
        const auto old_entry = trusted_->manifest->files.find(path);
        const auto old_stamp = trusted_->stamps.find(path);
        if (old_entry != trusted_->manifest->files.end() && old_entry->second == entry &&
            old_stamp != trusted_->stamps.end() && old_stamp->second == *stamp) {
          // Taken over from the record, so that a run that changes nothing
          // holds each stamp once.
          plan_.stamps.insert(plan_.stamps.end(), trusted_->stamps.extract(old_stamp));
          ++stamps_taken_;
          continue;
        }
      }
      candidates_.push_back({path, *stamp, false, recorded_entry(path)});
    }
  }

  // What either record names that the manifest no longer has.
  std::set<std::string> leaving_paths() const {
    std::set<std::string> leaving;
    if (records_.state) {
      for (const auto& [path, entry] : records_.state->manifest->files) {
        if (!manifest_.files.contains(path)) leaving.insert(path);
      }
    }
    if (const Pending* p = records_.pending.pending()) {
      for (const auto& path : p->files) {
        if (!manifest_.files.contains(path)) leaving.insert(path);
      }
    }
    return leaving;
  }

  // For each leaving file, the manifest path with its lower-case form, or
  // nothing: a release that changes only a path's letter case.
  std::vector<std::string_view> case_twins(const std::vector<HashCandidate>& leaving) const {
    std::vector<std::string_view> twins(leaving.size());
    if (leaving.empty()) return twins;
    std::unordered_map<std::string, std::vector<std::size_t>> by_lower;
    std::string lower;
    for (std::size_t i = 0; i < leaving.size(); ++i) {
      lower_case(leaving[i].path, lower);
      by_lower[lower].push_back(i);
    }
    for (const auto& [path, entry] : manifest_.files) {
      lower_case(path, lower);
      const auto found = by_lower.find(lower);
      if (found == by_lower.end()) continue;
      for (const std::size_t i : found->second) twins[i] = path;
    }
    return twins;
  }

  // A file that left the manifest is removed, kept as the player's, or
  // fails the run: one dropped unseen would be named by no record after.
  // On a volume that ignores case, a file that left may be the very file a
  // manifest path now names: it is then that path, and never removed.
  zb::Result<void, PatchError> look_at_leaving_files() {
    FolderWalk walk(root_.fd(), work_.walk_levels);
    std::vector<HashCandidate> leaving;
    for (const auto& path : leaving_paths()) {
      const LeavingLook look = look_at_leaving(walk, path);
      if (look.stamp) {
        leaving.push_back({path, *look.stamp, true, recorded_entry(path)});
      } else if (look.gone) {
        plan_.gone.push_back(path);
      } else if (look.error != 0 && !is_saved_data(path)) {
        return std::unexpected(io_error(kReading, full_path(root_.path(), path), look.error));
      }
    }
    const auto twins = case_twins(leaving);
    CaseTwins on_disk(root_.fd());
    for (std::size_t i = 0; i < leaving.size(); ++i) {
      if (twins[i].empty() || !on_disk.one_entry(leaving[i].path, twins[i])) candidates_.push_back(std::move(leaving[i]));
    }
    return {};
  }

  // Each file read is a source; a manifest file is then up to date or built,
  // a leaving one removed unless it is the player's. The sources' chunks go
  // into the index only when something is to be built: nothing else reads
  // it, and a verify that finds the game whole would spend a node on each
  // chunk of the release.
  zb::Result<void, PatchError> take_outcomes(const std::vector<HashOutcome>& outcomes) {
    std::vector<std::size_t> read;  // the outcome of each source
    read.reserve(candidates_.size());
    for (std::size_t i = 0; i < candidates_.size(); ++i) {
      const HashCandidate& c = candidates_[i];
      const HashOutcome& out = outcomes[i];
      // Only a failure earlier in the list leaves a file unread, and the walk
      // returns that failure first.
      if (!out.processed) return std::unexpected(PatchError::cancelled());
      if (out.error) {
        if (is_dropped(c, *out.error)) continue;
        return std::unexpected(*out.error);
      }
      plan_.sources.push_back(c.path);
      read.push_back(i);
      if (!c.leaving) {
        if (same_chunks(out.chunks, manifest_.files.at(c.path).chunks)) {
          plan_.stamps.emplace(c.path, c.stamp);
        } else {
          plan_.to_build.push_back(c.path);
        }
        continue;
      }
      bool matches_record = false;
      if (const auto& record = records_.state) {
        const auto old_entry = record->manifest->files.find(c.path);
        matches_record =
            old_entry != record->manifest->files.end() && same_chunks(out.chunks, old_entry->second.chunks);
      }
      if (is_saved_data(c.path) && !matches_record) continue;  // the player's own: stays
      plan_.removals.push_back(c.path);
    }
    if (plan_.to_build.empty()) return {};
    std::size_t chunks = 0;
    for (const std::size_t i : read) chunks += outcomes[i].chunks.size();
    plan_.chunk_index.reserve(chunks);
    for (std::uint64_t source = 0; source < read.size(); ++source) {
      for (const FileChunk& chunk : outcomes[read[source]].chunks) {
        plan_.chunk_index.try_emplace(chunk.hash, ChunkSource{source, chunk.offset, chunk.length});
      }
    }
    return {};
  }

  // The record holds the manifest and the plan's stamps: those taken over
  // and those left in it.
  bool record_unchanged() const {
    const auto& record = records_.state;
    if (!record || record->other_stamps) return false;
    if (record->manifest.get() != &manifest_ && *record->manifest != manifest_) return false;
    if (plan_.stamps.size() != stamps_taken_ + record->stamps.size()) return false;
    return std::all_of(record->stamps.begin(), record->stamps.end(), [&](const auto& recorded) {
      const auto found = plan_.stamps.find(recorded.first);
      return found != plan_.stamps.end() && found->second == recorded.second;
    });
  }

  const OpenFolder& root_;
  const Manifest& manifest_;
  const bool verify_;
  std::atomic<std::uint64_t>& done_;
  const common::CancelFlag& cancel_;
  const ScanWork work_;
  RunRecords records_;
  const Manifest* guide_ = nullptr;  // the record, when it has the manifest's chunking
  RunRecord* trusted_ = nullptr;     // the same, unless the scan is a verify
  std::size_t stamps_taken_ = 0;
  std::vector<HashCandidate> candidates_;
  ScanPlan plan_;
};

// A record read on its own, for a manifest that is not the run's.
std::optional<RunRecord> run_record_of(std::optional<InstallState> state) {
  if (!state) return std::nullopt;
  return RunRecord{std::make_shared<const Manifest>(std::move(state->manifest)), std::move(state->stamps)};
}

}  // namespace

// As many as may run at once: one per processor the run may use.
unsigned default_scan_threads() noexcept { return common::usable_cpus(); }

zb::Result<ScanPlan, PatchError> scan_install(const OpenFolder& install_dir, const OpenFolder& state_dir,
                                              const ValidManifest& manifest, bool verify,
                                              std::atomic<std::uint64_t>& total, std::atomic<std::uint64_t>& done,
                                              const common::CancelFlag& cancel, unsigned threads,
                                              const OpenFileBudget& budget) {
  const auto read_records = [&](int root) {
    auto state = load_state(state_dir, manifest);
    const PendingBeside beside{root, &*manifest, state ? state->manifest.get() : nullptr};
    return RunRecords{std::move(state), load_pending(state_dir, beside)};
  };
  return Scan(install_dir, *manifest, verify, done, cancel, ScanWork::within(threads, budget))
      .run(read_records, total);
}

zb::Result<ScanPlan, PatchError> scan_install(const std::filesystem::path& install_dir, const Manifest& manifest,
                                              bool verify, std::atomic<std::uint64_t>& total,
                                              std::atomic<std::uint64_t>& done, const common::CancelFlag& cancel,
                                              unsigned threads, const OpenFileBudget& budget) {
  auto root = open_install_folder(install_dir);
  if (!root) return std::unexpected(io_error(kOpening, install_dir, root.error()));
  const auto read_records = [&](int root) {
    auto state = run_record_of(load_state(install_dir));
    const PendingBeside beside{root, &manifest, state ? state->manifest.get() : nullptr};
    return RunRecords{std::move(state), load_pending(install_dir, beside)};
  };
  return Scan(*root, manifest, verify, done, cancel, ScanWork::within(threads, budget)).run(read_records, total);
}

}  // namespace zb::patch
