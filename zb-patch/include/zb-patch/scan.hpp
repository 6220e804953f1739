#pragma once
// The scan phase: what the install folder holds against a new manifest.
// It writes nothing. A file is trusted by its stamp only when an install
// record (not ignored for a verify) has the same chunking, the same entry and
// the same stamp for it; every other file with a stamp is read whole and
// compared chunk by chunk.
// What the record says of a file's chunks is a guess, for a verify too, and
// never trusted as its content: a file read whole is first hashed along the
// chunks the record names for it (when the record has the manifest's
// chunking). One whose bytes all hash to them is taken as cut there, as those
// are the cuts the publisher's chunker made in those very bytes; only a file
// that differs (or has no recorded chunks) is cut with the chunker, from its
// last chunk that is sure. Every byte is read and hashed either way, and the
// plan is the one cutting every file gives; a record whose boundaries are not
// the chunker's can only change which chunks are indexed and let a file whose
// bytes are its entry's count as up to date.
// A file that left the manifest and cannot even be looked at fails the scan,
// unless it is the player's data, which stays.
// Files are looked at one folder at a time below the open install folder,
// so a path longer than PATH_MAX is no obstacle. Files may be hashed
// several at a time, but the plan, the error and the cancel outcome are
// those of reading them one after another in hash-list order (manifest files
// by path, then leaving files).
#include <atomic>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <map>
#include <string>
#include <unordered_map>
#include <vector>

#include "common/result.hpp"
#include "common/task.hpp"
#include "zb-patch/chunk_hash.hpp"
#include "zb-patch/error.hpp"
#include "zb-patch/file_chunks.hpp"
#include "zb-patch/layout.hpp"
#include "zb-patch/manifest.hpp"
#include "zb-patch/open_files.hpp"
#include "zb-patch/stamp.hpp"
#include "zb-patch/valid_manifest.hpp"

namespace zb::patch {

struct ChunkSource {
  std::uint64_t source = 0;  // index into ScanPlan::sources
  std::uint64_t offset = 0;
  std::uint32_t length = 0;

  bool operator==(const ChunkSource&) const = default;
};

struct ScanPlan {
  std::vector<std::string> to_build;          // ascending byte order
  std::vector<std::string> removals;          // ascending byte order
  // Paths the records name that left the manifest and are gone already, as a
  // removal stopped before its folders were pruned leaves them; ascending.
  std::vector<std::string> gone;
  std::vector<std::string> sources;  // paths read to their end, in hash-list order
  // The sources' chunks, first occurrence winning; empty when nothing is to
  // be built, since only building looks chunks up.
  std::unordered_map<ChunkHash, ChunkSource> chunk_index;
  std::map<std::string, Stamp> stamps;         // manifest files found up to date
  std::uint64_t files_checked = 0;
  // The install record holds exactly the manifest and `stamps`: written anew
  // for them it would not change.
  bool record_matches = false;

  bool operator==(const ScanPlan&) const = default;
};

// How many files the scan hashes at once when the caller does not say: one
// per processor the calling thread may run on.
unsigned default_scan_threads() noexcept;

// `total` is stored once (the bytes to hash) before any file is read; `done`
// grows by every hashed chunk, each byte of a file once. `threads` 1 reads
// one file after another; no more are used than `budget` has room for, each
// holding the file it reads and the folders of its way there. Every file is looked at below `install_dir`, and
// the install record and the interrupted-update record are read in
// `state_dir`: the folders the run holds locked, so a folder renamed or
// swapped for a link meanwhile changes nothing. An
// install record that holds the run's very manifest is neither held twice
// nor checked against the rules again.
zb::Result<ScanPlan, PatchError> scan_install(const OpenFolder& install_dir, const OpenFolder& state_dir,
                                              const ValidManifest& manifest, bool verify,
                                              std::atomic<std::uint64_t>& total, std::atomic<std::uint64_t>& done,
                                              const common::CancelFlag& cancel,
                                              unsigned threads = default_scan_threads(),
                                              const OpenFileBudget& budget = OpenFileBudget::left_now());

}  // namespace zb::patch
